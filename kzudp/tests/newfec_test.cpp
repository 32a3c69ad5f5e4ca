// Grouped FEC library: encoder output and hand-back, decoder sequencing and
// hostile input, and random groups sent through both under sampled loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzudp/src/fec/ErasureCode.h"
#include "kzudp/src/fec/NewFec.h"
#include "kzudp/src/fec/NewFecReceiveDec.h"
#include "kzudp/src/fec/NewFecSendEnc.h"
#include "kzudp/tests/FecTestSupport.h"

namespace newfec_test {

using Bytes = std::vector<uint8_t>;

struct EncoderSink : NEW_FEC::IFecEncoderCallback {
  struct Event {
    bool fec;  // onFecPacket, else onUnprotectedPacket
    Bytes bytes;
    const uint8_t* pointer;
  };
  std::vector<Event> events;
  std::vector<std::string> errors;

  void onFecPacket(const uint8_t* bytes, uint32_t length) override {
    events.push_back({true, Bytes(bytes, bytes + length), bytes});
  }
  uint32_t getTimestamp() override { return 0; }
  void onFecError(const char* text) override { errors.emplace_back(text); }
  void onUnprotectedPacket(const uint8_t* bytes, uint32_t length) override {
    events.push_back({false, Bytes(bytes, bytes + length), bytes});
  }
  // "F<count>" per run of FEC packets, "U<length>" per packet handed back.
  std::string trace() const {
    std::string out;
    for (size_t i = 0; i < events.size();) {
      if (!out.empty()) out += ' ';
      if (!events[i].fec) {
        out += "U" + std::to_string(events[i++].bytes.size());
        continue;
      }
      size_t run = 0;
      for (; i < events.size() && events[i].fec; ++i) ++run;
      out += "F" + std::to_string(run);
    }
    return out;
  }
};

struct Delivery {
  Bytes bytes;
  uint16_t port;
  uint16_t multiplexId;
  uint64_t receiveTimeMs;
};

struct DecoderSink : NEW_FEC::IFecDecoderCallback {
  std::vector<Delivery> got;
  bool onRecoveredPacket(const uint8_t* bytes, uint32_t length, const char* remoteAddress,
                         uint16_t remotePort, uint64_t receiveTimeMs, uint64_t senderTimeMs,
                         uint16_t multiplexId) override {
    EXPECT_STREQ(remoteAddress, "");
    EXPECT_EQ(senderTimeMs, 0u);
    got.push_back({Bytes(bytes, bytes + length), remotePort, multiplexId, receiveTimeMs});
    return true;
  }
  void onFecError(const char*) override { ADD_FAILURE() << "the decoder reports no texts"; }
};

Bytes randomPacket(std::mt19937& rng, uint32_t length) {
  Bytes p(length);
  for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
  // A quarter end in 0, so short slices carry the marker octet.
  if (rng() % 4 == 0) p.back() = 0;
  return p;
}

// ---------------------------------------------------------------------------
// Random groups through encoder and decoder.

struct SentGroup {
  std::vector<Bytes> packets;    // source packets, in order
  std::vector<Bytes> datagrams;  // k slices then r redundancy packets
  int k = 0;
};

// The positions the decoder holds when it finishes a group: it finishes as
// soon as more than k positions arrived (or exactly k, the last among them),
// so rows arriving later take no part in the rebuild.
std::vector<bool> notHeldAtFinish(const std::vector<bool>& lost, int k) {
  std::vector<bool> missing(lost);
  const int total = static_cast<int>(lost.size());
  int filed = 0;
  for (int p = 0; p < total; ++p) {
    if (lost[p]) continue;
    ++filed;
    if (filed > k || (filed == k && p == total - 1)) {
      for (int q = p + 1; q < total; ++q) missing[q] = true;
      break;
    }
  }
  return missing;
}

struct LossCase {
  const char* name;
  uint16_t rdtNum;
  bool beyond;  // lose more positions than redundancy packets
};

void runRandomGroups(const LossCase& c, uint32_t seed) {
  SCOPED_TRACE(c.name);
  std::mt19937 rng(seed);
  EncoderSink enc;
  auto encoder = NEW_FEC::createFecEncoder(&enc);
  std::vector<SentGroup> groups;
  std::vector<Bytes> inputs;  // taken since the last output
  std::vector<Bytes> handedBack;
  std::vector<Bytes> expectedBack;
  uint64_t now = 1000;
  // 300 protected groups wrap the 8-bit group sequence.
  while (groups.size() < 301) {
    const uint32_t len = rng() % 3 == 0 ? 600 + rng() % 800 : 1 + rng() % 300;
    inputs.push_back(randomPacket(rng, len));
    now += 1 + rng() % 30;
    const size_t before = enc.events.size();
    EXPECT_FALSE(encoder->encodePacket(inputs.back().data(), static_cast<uint16_t>(len), now, 50,
                                       c.rdtNum));
    if (enc.events.size() == before) continue;
    SentGroup g;
    for (size_t i = before; i < enc.events.size(); ++i) {
      if (enc.events[i].fec) {
        g.datagrams.push_back(enc.events[i].bytes);
      } else {
        handedBack.push_back(enc.events[i].bytes);
      }
    }
    if (g.datagrams.empty()) {
      expectedBack.insert(expectedBack.end(), inputs.begin(), inputs.end());
    } else {
      g.packets = inputs;
      g.k = g.datagrams[0][2];
      ASSERT_EQ(g.datagrams.size(), static_cast<size_t>(g.k + c.rdtNum));
      groups.push_back(std::move(g));
    }
    inputs.clear();
  }
  EXPECT_EQ(handedBack, expectedBack);

  DecoderSink dec;
  auto decoder = NEW_FEC::createFecDecoder(&dec);
  uint32_t counter = 0;
  std::vector<Delivery> expected;
  size_t rebuiltGroups = 0;
  uint64_t recovered = 0;  // packets returned that lost a slice on the way
  // The last group only closes the one before it.
  for (size_t gi = 0; gi + 1 < groups.size(); ++gi) {
    const SentGroup& g = groups[gi];
    const int total = static_cast<int>(g.datagrams.size());
    const int r = total - g.k;
    // Beyond r at least one datagram still arrives, unless k = 1.
    int lose = static_cast<int>(rng() % (r + 1));
    if (c.beyond) lose = g.k > 1 ? r + 1 + static_cast<int>(rng() % (g.k - 1)) : total;
    std::vector<int> order(total);
    for (int p = 0; p < total; ++p) order[p] = p;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<bool> lost(total, false);
    for (int i = 0; i < lose; ++i) lost[order[i]] = true;

    std::vector<Delivery> context(total);
    std::vector<int> received;
    for (int p = 0; p < total; ++p) {
      ++counter;
      context[p] = {{}, static_cast<uint16_t>(counter), static_cast<uint16_t>(counter * 7),
                    5000 + counter};
      if (lost[p]) continue;
      received.push_back(p);
      decoder->decodePacket(g.datagrams[p].data(), static_cast<uint16_t>(g.datagrams[p].size()),
                            "10.0.0.1", context[p].port, context[p].receiveTimeMs,
                            context[p].multiplexId, 0);
    }
    // Positions holding each packet's last slice (follow count 0).
    std::vector<int> lastSlice;
    for (int p = 0; p < g.k; ++p) {
      if (((g.datagrams[p][4] >> 1) & 0x0F) == 0) lastSlice.push_back(p);
    }
    ASSERT_EQ(lastSlice.size(), g.packets.size());
    const bool rebuilt =
        !c.beyond && lose > 0 && fec_oracle::solvable(notHeldAtFinish(lost, g.k), g.k);
    rebuiltGroups += rebuilt ? 1 : 0;
    // A packet's first slice is the one after the previous packet's last.
    int firstSlice = 0;
    for (size_t i = 0; i < g.packets.size(); ++i) {
      const int last = lastSlice[i];
      bool whole = true;
      for (int p = firstSlice; p <= last; ++p) whole = whole && !lost[p];
      firstSlice = last + 1;
      // Within r every packet returns; beyond it only the whole ones.
      if (!whole && !rebuilt) continue;
      recovered += whole ? 0 : 1;
      // A rebuilt last slice takes the nearest source slice that arrived:
      // before it, else after it, else the packet that finished the group.
      int from = last;
      if (lost[last]) {
        from = -1;
        for (int q = last - 1; q >= 0 && from < 0; --q) from = lost[q] ? -1 : q;
        for (int q = last + 1; q < g.k && from < 0; ++q) from = lost[q] ? -1 : q;
        if (from < 0) from = received[std::min<size_t>(g.k, received.size() - 1)];
      }
      expected.push_back({g.packets[i], context[from].port, context[from].multiplexId,
                          context[from].receiveTimeMs});
    }
  }
  const Bytes& closer = groups.back().datagrams[0];
  decoder->decodePacket(closer.data(), static_cast<uint16_t>(closer.size()), "", 1, 1, 1, 0);

  EXPECT_FALSE(dec.got.empty());
  if (!c.beyond) {
    EXPECT_GT(rebuiltGroups, 100u);
  }
  ASSERT_EQ(dec.got.size(), expected.size());
  EXPECT_EQ(decoder->recoveredPackets(), recovered);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(dec.got[i].bytes, expected[i].bytes);
    EXPECT_EQ(dec.got[i].port, expected[i].port);
    EXPECT_EQ(dec.got[i].multiplexId, expected[i].multiplexId);
    EXPECT_EQ(dec.got[i].receiveTimeMs, expected[i].receiveTimeMs);
  }
}

TEST(NewFecRoundTrip, RandomGroupsUnderSampledLoss) {
  const LossCase cases[] = {
      {"r=1 within", 1, false}, {"r=2 within", 2, false}, {"r=5 within", 5, false},
      {"r=60 within", 60, false}, {"r=1 beyond", 1, true}, {"r=3 beyond", 3, true},
  };
  uint32_t seed = 20240601;
  for (const LossCase& c : cases) runRandomGroups(c, seed++);
}

// ---------------------------------------------------------------------------
// Encoder.

TEST(NewFecEncoder, WireFormatOfSlicesAndRedundancy) {
  // 1000 and 1200 octets closed by the time limit: slice length 220, the
  // first packet in 5 slices (the last short), the second in 6.
  EncoderSink enc;
  NEW_FEC::FecSendEnc encoder(&enc);
  std::mt19937 rng(7);
  Bytes a = randomPacket(rng, 1000);
  Bytes b = randomPacket(rng, 1200);
  a.back() = 0;  // the short slice gets the marker
  b.back() = 9;
  encoder.encodePacket(a.data(), 1000, 100, 50, 2);
  encoder.encodePacket(b.data(), 1200, 151, 50, 2);
  ASSERT_EQ(enc.trace(), "F13");
  struct Expect {
    int position;
    uint8_t octet1;
    uint8_t descriptor;
    size_t length;
  };
  const Expect rows[] = {
      {0, 0x00, 0x08, 225},  {3, 0x06, 0x03, 225},        {4, 0x08, 0x61, 5 + 120 + 1},
      {5, 0x0A, 0x0A, 225},  {10, 0x14, 0x21, 5 + 100},   {11, 0x17, 0, 225},
      {12, 0x19, 0, 225},
  };
  for (const Expect& e : rows) {
    SCOPED_TRACE(e.position);
    const Bytes& d = enc.events[e.position].bytes;
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1], e.octet1);
    EXPECT_EQ(d[2], 11);
    EXPECT_EQ(d[3], 2);
    EXPECT_EQ(d.size(), e.length);
    if (e.position < 11) {
      EXPECT_EQ(d[4], e.descriptor);
    }
  }
  EXPECT_EQ(enc.events[4].bytes.back(), 0xFF);
  // The second group carries the next sequence number.
  enc.events.clear();
  encoder.encodePacket(a.data(), 10, 300, 50, 1);
  encoder.encodePacket(a.data(), 10, 400, 50, 1);
  ASSERT_FALSE(enc.events.empty());
  EXPECT_EQ(enc.events[0].bytes[0], 1);
}

struct EncStep {
  int length;  // -1: a call with no packet
  uint64_t timeMs;
  uint16_t rdtNum;
};

struct EncCase {
  const char* name;
  std::vector<EncStep> steps;
  const char* trace;
  int bufferedAfter;
};

TEST(NewFecEncoder, ClosingAndHandBack) {
  const EncCase cases[] = {
      // One packet of 1000 octets is cut into 10 slices.
      {"tick before the limit keeps the group", {{1000, 1000, 1}, {-1, 1050, 1}}, "", 1},
      {"tick after the limit closes it", {{1000, 1000, 1}, {-1, 1051, 1}}, "F11", 0},
      {"tick on an empty encoder does nothing", {{-1, 5000, 1}}, "", 0},
      {"empty packet handed back at once", {{1000, 1000, 1}, {0, 1001, 1}}, "U0", 1},
      {"1400 octets handed back, 1399 taken",
       {{1400, 1000, 1}, {1399, 1001, 1}},
       "U1400",
       1},
      {"a timed-out group leaves before the packet handed back",
       {{1000, 1000, 1}, {2000, 1100, 1}},
       "F11 U2000",
       0},
      {"13 slices needed: the packets come back as they were",
       {{12, 1000, 2}, {13, 1060, 2}},
       "U12 U13",
       0},
      {"redundancy count 0 sends the slices alone", {{1000, 1000, 0}, {-1, 1060, 0}}, "F10", 0},
  };
  for (const EncCase& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderSink enc;
    NEW_FEC::FecSendEnc encoder(&enc);
    Bytes packet(2000);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 31 + 1);
    for (const EncStep& s : c.steps) {
      const uint8_t* bytes = s.length < 0 ? nullptr : packet.data();
      EXPECT_FALSE(encoder.encodePacket(bytes, static_cast<uint16_t>(std::max(s.length, 0)),
                                        s.timeMs, 50, s.rdtNum));
    }
    EXPECT_EQ(enc.trace(), c.trace);
    EXPECT_EQ(encoder.bufferedPackets(), c.bufferedAfter);
    for (const auto& e : enc.events) {
      if (e.fec) continue;
      EXPECT_TRUE(std::equal(e.bytes.begin(), e.bytes.end(), packet.begin()));
      // A packet refused on entry comes back as the caller's own bytes, so
      // the caller can tell it from those of a group.
      if (e.bytes.empty() || e.bytes.size() > 1399) {
        EXPECT_EQ(e.pointer, packet.data());
      }
    }
  }
}

TEST(NewFecEncoder, RedundancyCountAboveSixtyIsClampedAfterTheReport) {
  EncoderSink enc;
  NEW_FEC::FecSendEnc encoder(&enc);
  const Bytes packet(50, 0x5A);
  for (int i = 0; i < 12; ++i) encoder.encodePacket(packet.data(), 50, 1000, 50, 200);
  ASSERT_EQ(enc.events.size(), 72u);
  EXPECT_EQ(enc.events.back().bytes[3], 60);
  EXPECT_EQ(enc.events.back().bytes[1], (71 << 1) | 1);
  EXPECT_EQ(std::count(enc.errors.begin(), enc.errors.end(), "Error: rdtNum > MaxRdtNum"), 12);
  EXPECT_EQ(std::count(enc.errors.begin(), enc.errors.end(),
                       "Warning: _SourceDataIndex == MaxSourceNum"),
            1);
}

TEST(NewFecEncoder, PacketListIsOnePacket) {
  EncoderSink whole;
  EncoderSink pieces;
  NEW_FEC::FecSendEnc a(&whole);
  NEW_FEC::FecSendEnc b(&pieces);
  const Bytes packet = {1, 2, 3, 4, 5, 6, 7, 0};
  const uint8_t* parts[] = {packet.data(), packet.data() + 3};
  const uint16_t lengths[] = {3, 5};
  a.encodePacket(packet.data(), 8, 10, 50, 1);
  b.encodePacketList(parts, lengths, 2, 10, 50, 1);
  a.encodePacket(nullptr, 0, 100, 50, 1);
  b.encodePacketList(nullptr, nullptr, 0, 100, 50, 1);
  ASSERT_FALSE(whole.events.empty());
  ASSERT_EQ(pieces.events.size(), whole.events.size());
  for (size_t i = 0; i < whole.events.size(); ++i) {
    EXPECT_EQ(pieces.events[i].bytes, whole.events[i].bytes);
  }
}

// ---------------------------------------------------------------------------
// Decoder.

// A group whose every source position is a whole one-octet packet tagged
// seq * 16 + position; redundancy rows computed by the shared code.
std::vector<Bytes> makeGroup(int seq, int k, int r) {
  std::vector<Bytes> units(k + r, Bytes(2, 0));
  std::vector<const uint8_t*> src;
  std::vector<uint8_t*> parity;
  for (int p = 0; p < k; ++p) {
    units[p][1] = static_cast<uint8_t>(seq * 16 + p);
    src.push_back(units[p].data());
  }
  for (int j = 0; j < r; ++j) parity.push_back(units[k + j].data());
  FEC::encodeGroup(src.data(), k, parity.data(), r, 2);
  std::vector<Bytes> out;
  for (int p = 0; p < k + r; ++p) {
    out.push_back(fec_oracle::headedDatagram({static_cast<uint8_t>(seq), static_cast<uint8_t>((p << 1) | (p >= k)),
                                              static_cast<uint8_t>(k), static_cast<uint8_t>(r)},
                                             units[p]));
  }
  return out;
}

struct Feed {
  int seq, k, r, position;
  uint64_t timeMs;
};

struct SeqCase {
  const char* name;
  std::vector<Feed> feeds;
  std::vector<int> delivered;  // tags
  int openAfter;
};

TEST(NewFecDecoder, Sequencing) {
  const SeqCase cases[] = {
      {"r=2 without loss finishes at k+1; the last redundancy packet is late",
       {{0, 2, 2, 0, 10}, {0, 2, 2, 1, 11}, {0, 2, 2, 2, 12}, {0, 2, 2, 3, 13}},
       {0, 1},
       -1},
      {"r=0 finishes at the last slice", {{3, 2, 0, 0, 10}, {3, 2, 0, 1, 11}}, {48, 49}, -1},
      {"one slice lost, r=1: the redundancy packet rebuilds it",
       {{1, 3, 1, 0, 10}, {1, 3, 1, 2, 11}, {1, 3, 1, 3, 12}},
       {16, 17, 18},
       -1},
      {"k-2 packets when the next group starts: only the whole ones, the next group opens",
       {{4, 3, 1, 2, 10}, {5, 3, 1, 0, 11}},
       {66},
       -1},
      {"the pending packet opens the next group",
       {{4, 3, 1, 2, 10}, {5, 3, 1, 0, 11}, {5, 3, 1, 1, 12}, {5, 3, 1, 3, 13}},
       {66, 80, 81, 82},
       -1},
      {"a finished group's slice again is dropped",
       {{9, 1, 1, 0, 10}, {9, 1, 1, 1, 11}, {9, 1, 1, 0, 12}},
       {144},
       -1},
      {"30 groups back is late; 31 back opens a group",
       {{9, 1, 1, 0, 10}, {9, 1, 1, 1, 11}, {236, 1, 0, 0, 12}, {235, 1, 0, 0, 13}},
       {144, 236 * 16 % 256, 235 * 16 % 256},
       -1},
      {"250 after 5 is a late slice of a group never seen: its packet still comes",
       {{5, 1, 0, 0, 10}, {250, 1, 0, 0, 11}, {6, 1, 0, 0, 12}},
       {80, 250 * 16 % 256, 96},
       -1},
      {"after group 0, 201 opens a group and 200 is late",
       {{0, 1, 0, 0, 10}, {201, 1, 0, 0, 11}, {200, 1, 0, 0, 12}},
       {0, 201 * 16 % 256, 200 * 16 % 256},
       -1},
      {"a slice of the group before the open one joins that group",
       {{3, 2, 1, 0, 10}, {2, 1, 0, 0, 11}},
       {32},
       3},
      {"while group 0 is open, group 255 is the one before it",
       {{255, 2, 1, 0, 10}, {0, 2, 1, 0, 11}, {255, 2, 1, 1, 12}},
       {255 * 16 % 256, 255 * 16 % 256 + 1},
       0},
      {"a resend of group 254 after groups 255, 0 and 1 joins group 254",
       {{254, 2, 1, 0, 10}, {255, 1, 0, 0, 11}, {0, 1, 0, 0, 12}, {1, 2, 1, 0, 13},
        {254, 2, 1, 1, 14}, {1, 2, 1, 1, 15}, {1, 2, 1, 2, 16}},
       {254 * 16 % 256, 255 * 16 % 256, 0, 254 * 16 % 256 + 1, 16, 17},
       -1},
      {"501 ms after the last boundary the open group ends; the packet opens the next one",
       {{8, 1, 0, 0, 100}, {9, 2, 1, 0, 150}, {9, 2, 1, 1, 601}},
       {128, 144},
       9},
      {"500 ms after it the group goes on",
       {{8, 1, 0, 0, 100}, {9, 2, 1, 0, 150}, {9, 2, 1, 1, 600}, {9, 2, 1, 2, 600}},
       {128, 144, 145},
       -1},
      {"after the pause a finished group's packet is no longer late",
       {{6, 1, 1, 0, 100}, {6, 1, 1, 1, 101}, {6, 1, 1, 0, 700}, {6, 1, 1, 1, 701}},
       {96, 96},
       -1},
  };
  for (const SeqCase& c : cases) {
    for (uint8_t window : {0, 5}) {
      SCOPED_TRACE(std::string(c.name) + " window " + std::to_string(window));
      DecoderSink dec;
      NEW_FEC::FecReceiveDec decoder(&dec);
      for (const Feed& f : c.feeds) {
        const Bytes d = makeGroup(f.seq, f.k, f.r)[f.position];
        EXPECT_TRUE(decoder.decodePacket(d.data(), static_cast<uint16_t>(d.size()), "", 5000,
                                         f.timeMs, 3232, window));
      }
      std::vector<int> tags;
      for (const Delivery& g : dec.got) {
        EXPECT_EQ(g.bytes.size(), 1u);
        tags.push_back(g.bytes[0]);
      }
      EXPECT_EQ(tags, c.delivered);
      EXPECT_EQ(decoder.openGroup(), c.openAfter);
    }
  }
}

// The decoder chooses among every row it gets; when those rows cannot
// determine the lost slices, the packets that arrived still come back. A
// group finishes as soon as it holds more than k positions (or exactly k
// with the last); rows arriving after that still rebuild what it lacks
// ("rows past several dependent ones": row 10 finishes it, row 11 then
// determines the lost slices), and those packets follow the others.
TEST(NewFecDecoder, RebuildsWheneverTheRowsDetermineTheLostSlices) {
  const int k = 12;
  for (const fec_oracle::LossCase& c : fec_oracle::lossCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<bool> lost = fec_oracle::lostPositions(c, k);
    const bool rebuilt = fec_oracle::solvable(lost, k);
    EXPECT_EQ(rebuilt, c.determined);
    const bool atFinish = fec_oracle::solvable(notHeldAtFinish(lost, k), k);
    DecoderSink dec;
    NEW_FEC::FecReceiveDec decoder(&dec);
    const std::vector<Bytes> group = makeGroup(1, k, c.r);
    for (int p = 0; p < k + c.r; ++p) {
      if (!lost[p]) {
        decoder.decodePacket(group[p].data(), static_cast<uint16_t>(group[p].size()), "", 1, 10,
                             1, 0);
      }
    }
    const Bytes next = makeGroup(2, 1, 1)[0];
    decoder.decodePacket(next.data(), static_cast<uint16_t>(next.size()), "", 1, 11, 1, 0);
    std::vector<int> tags;
    for (const Delivery& g : dec.got) tags.push_back(g.bytes.at(0));
    std::vector<int> expected;
    uint64_t recovered = 0;
    for (int p = 0; p < k; ++p) {
      if (!lost[p] || (rebuilt && atFinish)) expected.push_back(16 + p);
    }
    for (int p = 0; p < k; ++p) {
      if (rebuilt && !atFinish && lost[p]) expected.push_back(16 + p);
      if (rebuilt && lost[p]) ++recovered;
    }
    EXPECT_EQ(tags, expected);
    EXPECT_EQ(decoder.recoveredPackets(), recovered);
  }
}

TEST(NewFecDecoder, HostileDatagramsHaveNoEffect) {
  const Bytes good = makeGroup(2, 3, 2)[0];
  auto with = [&](int octet, uint8_t value) {
    Bytes d = good;
    d[octet] = value;
    return d;
  };
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"header only", Bytes(good.begin(), good.begin() + 4)},
      {"longer than a slot", [&] {
         Bytes d = good;
         d.resize(1405, 1);
         return d;
       }()},
      {"k = 0", with(2, 0)},
      {"k = 13", with(2, 13)},
      {"unused bits of octet 2", with(2, 0x13)},
      {"r = 61", with(3, 61)},
      {"position at k + r", with(1, 5 << 1)},
      {"position 72", Bytes{2, 72 << 1, 12, 60, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    DecoderSink dec;
    NEW_FEC::FecReceiveDec decoder(&dec);
    decoder.decodePacket(c.second.data(), static_cast<uint16_t>(c.second.size()), "", 1, 10, 1, 0);
    EXPECT_EQ(decoder.openGroup(), -1);
    // The group then decodes as if nothing had come.
    const std::vector<Bytes> g = makeGroup(2, 3, 2);
    for (int p : {1, 2, 3, 4}) {
      decoder.decodePacket(g[p].data(), static_cast<uint16_t>(g[p].size()), "", 1, 11, 1, 0);
    }
    ASSERT_EQ(dec.got.size(), 3u);
    EXPECT_EQ(dec.got[0].bytes, Bytes{32});
  }
}

TEST(NewFecDecoder, DamagedGroupsDeliverNothingUnsound) {
  DecoderSink dec;
  NEW_FEC::FecReceiveDec decoder(&dec);
  auto feed = [&](const Bytes& d, uint64_t t) {
    decoder.decodePacket(d.data(), static_cast<uint16_t>(d.size()), "", 1, t, 1, 0);
  };
  // Two slices that would assemble to 2000 octets.
  Bytes first = {1, 0 << 1, 2, 0, 0x02};
  Bytes second = {1, 1 << 1, 2, 0, 0x01};
  first.resize(1005, 0x11);
  second.resize(1005, 0x22);
  feed(first, 10);
  feed(second, 11);
  EXPECT_TRUE(dec.got.empty());

  // A rebuilt descriptor that no encoder writes leaves the slice lost.
  Bytes units[3] = {{0x80, 0xAA}, {0x00, 0xBB}, {0, 0}};
  const uint8_t* src[] = {units[0].data(), units[1].data()};
  uint8_t* parity[] = {units[2].data()};
  FEC::encodeGroup(src, 2, parity, 1, 2);
  feed(Bytes{2, 1 << 1, 2, 1, units[1][0], units[1][1]}, 20);
  feed(Bytes{2, (2 << 1) | 1, 2, 1, units[2][0], units[2][1]}, 21);
  ASSERT_EQ(dec.got.size(), 1u);
  EXPECT_EQ(dec.got[0].bytes, Bytes{0xBB});
}

// A relay that rewrites each packet's SSRC toward us patches the rows for
// the slices it saw; a slice lost before it is rebuilt as the sender made
// it. Its resend (rewritten) replaces the rebuilt slice and the packet
// leaves again; a resend equal to what the rows rebuilt, or of a slice that
// arrived, leaves nothing more.
TEST(NewFecDecoder, AResendThatDiffersFromTheRebuiltSliceReplacesIt) {
  struct Case {
    const char* name;
    bool rowsMissTheChange;  // the row was made from the sender's slice 0
    int resent;              // the position resent late
    std::vector<Bytes> delivered;
  };
  const Bytes asSent = {0x00, 0xA1, 0xA1, 0x11};   // descriptor, then the packet
  const Bytes rewritten = {0x00, 0x55, 0x55, 0x11};
  const Bytes other = {0x00, 0xBB, 0xCC, 0x22};
  const Case cases[] = {
      {"rebuilt as sent, resent rewritten", true, 0,
       {Bytes{0xA1, 0xA1, 0x11}, Bytes{0xBB, 0xCC, 0x22}, Bytes{0x55, 0x55, 0x11}}},
      {"rebuilt right, resent the same", false, 0, {Bytes{0x55, 0x55, 0x11}, Bytes{0xBB, 0xCC, 0x22}}},
      {"a slice that arrived, resent", true, 1, {Bytes{0xA1, 0xA1, 0x11}, Bytes{0xBB, 0xCC, 0x22}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes units[3] = {c.rowsMissTheChange ? asSent : rewritten, other, Bytes(4, 0)};
    const uint8_t* src[] = {units[0].data(), units[1].data()};
    uint8_t* parity[] = {units[2].data()};
    FEC::encodeGroup(src, 2, parity, 1, 4);
    auto datagram = [](int group, int position, bool row, const Bytes& unit) {
      Bytes d = {static_cast<uint8_t>(group), static_cast<uint8_t>(position << 1 | (row ? 1 : 0)), 2, 1};
      d.insert(d.end(), unit.begin(), unit.end());
      return d;
    };
    DecoderSink dec;
    NEW_FEC::FecReceiveDec decoder(&dec);
    auto feed = [&](const Bytes& d, uint64_t t) {
      decoder.decodePacket(d.data(), static_cast<uint16_t>(d.size()), "", 1, t, 1, 0);
    };
    // Slice 0 lost; slice 1 and the row finish the group; the next group
    // begins, and then the resend comes.
    feed(datagram(5, 1, false, other), 10);
    feed(datagram(5, 2, true, units[2]), 11);
    feed(datagram(6, 0, false, Bytes{0x00, 0x77}), 12);
    feed(datagram(5, c.resent, false, c.resent == 0 ? rewritten : other), 13);
    // And once more: nothing further.
    feed(datagram(5, c.resent, false, c.resent == 0 ? rewritten : other), 14);
    std::vector<Bytes> got;
    for (const Delivery& d : dec.got) got.push_back(d.bytes);
    EXPECT_EQ(got, c.delivered);
  }
}

// A group of three slices and one row, the row made from slice 0 as its
// sender sent it; slice 0's resend comes rewritten by the relay.
class NewFecResendGroup : public ::testing::Test {
 protected:
  NewFecResendGroup() {
    const uint8_t* src[] = {units[0].data(), units[1].data(), units[2].data()};
    uint8_t* parity[] = {units[3].data()};
    FEC::encodeGroup(src, 3, parity, 1, 4);
  }
  static Bytes datagram(int group, int position, bool row, const Bytes& unit) {
    Bytes d = {static_cast<uint8_t>(group), static_cast<uint8_t>(position << 1 | (row ? 1 : 0)), 3, 1};
    d.insert(d.end(), unit.begin(), unit.end());
    return d;
  }
  void feed(const Bytes& d, uint64_t t, bool resent) {
    decoder.setResent(resent);
    decoder.decodePacket(d.data(), static_cast<uint16_t>(d.size()), "", 1, t, 1, 0);
  }
  std::vector<Bytes> got() const {
    std::vector<Bytes> out;
    for (const Delivery& d : dec.got) out.push_back(d.bytes);
    return out;
  }

  const Bytes rewritten = {0x00, 0x55, 0x55, 0x11};
  const Bytes second = {0x00, 0xBB, 0xCC, 0x22};
  const Bytes third = {0x00, 0xDD, 0xEE, 0x33};
  Bytes units[4] = {Bytes{0x00, 0xA1, 0xA1, 0x11}, second, third, Bytes(4, 0)};
  DecoderSink dec;
  NEW_FEC::FecReceiveDec decoder{&dec};
};

// The rows made from the sender's slice 0, which was lost before the relay
// (so they miss its rewrite); slice 1 lost after it. A held group that took
// slice 0's rewritten resend into a rebuild made slice 1 from rows and
// slices that do not match: a packet nobody sent. A resend completes its own
// packet; slice 1 comes whole with its own resend, once.
TEST_F(NewFecResendGroup, AResendNeverJoinsARebuild) {
  feed(datagram(5, 2, false, third), 10, false);
  feed(datagram(5, 3, true, units[3]), 11, false);
  feed(datagram(6, 0, false, Bytes{0x00, 0x77}), 12, false);
  feed(datagram(5, 0, false, rewritten), 13, true);
  feed(datagram(5, 1, false, second), 14, true);
  EXPECT_EQ(got(), (std::vector<Bytes>{{0xDD, 0xEE, 0x33}, {0x55, 0x55, 0x11}, {0xBB, 0xCC, 0x22}}));
}

// A resend that comes while its group is still open (the road's round trip
// is shorter than a group): its packet leaves at once and once, it is not
// counted as rebuilt, and the group's rebuild never uses it. Here the rows
// were made from the sender's slice 0, lost before the relay, whose resend
// arrives rewritten: a rebuild with it made slice 1 a packet nobody sent.
TEST_F(NewFecResendGroup, AResendForTheOpenGroupLeavesAtOnceAndStaysOutOfItsRebuild) {
  feed(datagram(5, 2, false, third), 10, false);
  feed(datagram(5, 0, false, rewritten), 11, true);
  EXPECT_EQ(got(), (std::vector<Bytes>{{0x55, 0x55, 0x11}})) << "the resent packet waited for its group";
  EXPECT_EQ(decoder.openGroup(), 5);
  // The row ends the group: slice 1 cannot be rebuilt without the resend.
  feed(datagram(5, 3, true, units[3]), 12, false);
  feed(datagram(6, 0, false, Bytes{0x00, 0x77}), 13, false);
  feed(datagram(5, 1, false, second), 14, true);
  EXPECT_EQ(got(), (std::vector<Bytes>{{0x55, 0x55, 0x11}, {0xDD, 0xEE, 0x33}, {0xBB, 0xCC, 0x22}}));
  EXPECT_EQ(decoder.recoveredPackets(), 0u);
}

// A resend of a group older than those kept (a later round of repair on a
// long road) came between two groups: taken as a new group, it let go of
// every group kept, so the late slice that completes group 38's packet
// found nothing to join. It is dropped and counted; 38's packet leaves.
TEST(NewFecDecoder, AResendOlderThanTheKeptGroupsLeavesThemAlone) {
  DecoderSink dec;
  NEW_FEC::FecReceiveDec decoder(&dec);
  uint64_t t = 0;
  auto feed = [&](const Bytes& d, bool resent) {
    decoder.setResent(resent);
    decoder.decodePacket(d.data(), static_cast<uint16_t>(d.size()), "", 1, ++t, 1, 0);
  };
  // Groups of one packet in one slice end as they arrive.
  auto alone = [](int group) { return Bytes{uint8_t(group), 0, 1, 0, 0x00, uint8_t(group), 0x5A}; };
  for (int g = 0; g < 38; ++g) feed(alone(g), false);
  // Group 38: one packet in two slices, the second lost (no redundancy).
  feed(Bytes{38, 0 << 1, 2, 0, 0x02, 0xAA, 0xBB}, false);
  feed(alone(39), false);
  feed(alone(40), false);
  feed(alone(5), true);
  feed(Bytes{38, 1 << 1, 2, 0, 0x01, 0xCC, 0xDD}, true);
  feed(alone(41), false);
  int whole = 0;
  size_t alones = 0;
  for (const Delivery& d : dec.got) {
    if (d.bytes == Bytes{0xAA, 0xBB, 0xCC, 0xDD}) ++whole;
    if (d.bytes.size() == 2 && d.bytes[1] == 0x5A) ++alones;
  }
  EXPECT_EQ(whole, 1) << "group 38's packet never completed";
  // 0-37, 39 and 40 (41 waits for the next group): the stale resend's
  // packet does not leave a second time.
  EXPECT_EQ(alones, 40u);
  EXPECT_EQ(decoder.staleResends(), 1u);
}

// Every lost datagram is resent a few groups late, as the retransmission path
// does; the decoder must place each resend in its own group across the
// 8-bit wrap of the group number, so every source packet comes back exactly
// once. 1 200 groups wrap the number four times.
TEST(NewFecDecoder, LateResendsAcrossTheGroupWrapDeliverEachPacketOnce) {
  struct Case {
    const char* name;
    int groups;
    double loss;
    int minLate, maxLate;
  };
  const Case cases[] = {
      {"15 % loss, resent 1-6 groups late", 1200, 0.15, 1, 6},
      {"30 % loss, resent 1-29 groups late", 600, 0.30, 1, 29},
  };
  uint32_t seed = 7001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(seed++);
    EncoderSink enc;
    auto encoder = NEW_FEC::createFecEncoder(&enc);
    std::vector<std::vector<Bytes>> groups;  // datagrams per protected group
    uint32_t sent = 0;
    uint64_t now = 1000;
    while (static_cast<int>(groups.size()) < c.groups + c.maxLate + 1) {
      // Each packet names itself in its first four octets.
      Bytes p = randomPacket(rng, 4 + (rng() % 3 == 0 ? 600 + rng() % 700 : rng() % 200));
      for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(sent >> (8 * i));
      ++sent;
      now += 1 + rng() % 20;
      const size_t before = enc.events.size();
      encoder->encodePacket(p.data(), static_cast<uint16_t>(p.size()), now, 50,
                            static_cast<uint16_t>(1 + rng() % 3));
      if (enc.events.size() == before) continue;
      std::vector<Bytes> g;
      for (size_t i = before; i < enc.events.size(); ++i) {
        ASSERT_TRUE(enc.events[i].fec);
        g.push_back(enc.events[i].bytes);
      }
      groups.push_back(std::move(g));
    }

    DecoderSink dec;
    NEW_FEC::FecReceiveDec decoder(&dec);
    uint64_t t = 0;
    auto feed = [&](const Bytes& d) {
      decoder.decodePacket(d.data(), static_cast<uint16_t>(d.size()), "", 1, ++t, 1, 0);
    };
    std::vector<std::vector<Bytes>> resendAt(groups.size());
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (size_t gi = 0; gi < groups.size(); ++gi) {
      // Resends due now arrive among this group's datagrams.
      std::vector<Bytes> stream;
      for (const Bytes& d : groups[gi]) {
        const bool lose = static_cast<int>(gi) < c.groups && uniform(rng) < c.loss;
        if (!lose) {
          stream.push_back(d);
        } else {
          const int late = c.minLate + static_cast<int>(rng() % (c.maxLate - c.minLate + 1));
          resendAt[gi + late].push_back(d);
        }
      }
      for (const Bytes& d : resendAt[gi]) {
        stream.insert(stream.begin() + rng() % (stream.size() + 1), d);
      }
      for (const Bytes& d : stream) feed(d);
    }

    std::vector<int> times(sent, 0);
    for (const Delivery& d : dec.got) {
      ASSERT_GE(d.bytes.size(), 4u);
      const uint32_t id = d.bytes[0] | d.bytes[1] << 8 | d.bytes[2] << 16 | uint32_t{d.bytes[3]} << 24;
      ASSERT_LT(id, sent);
      ++times[id];
    }
    int lost = 0;
    int twice = 0;
    for (uint32_t id = 0; id < sent; ++id) {
      lost += times[id] == 0 ? 1 : 0;
      twice += times[id] > 1 ? 1 : 0;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
  }
}

// Every datagram delayed 40-80 ms at random: a group's datagrams come spread
// among the next groups', its rows often after a later group began. The
// decoder holds a group that still lacks slices, so the rows that come late
// rebuild them: every packet of a group whose arriving rows determine its
// lost slices comes back, once.
TEST(NewFecDecoder, ReorderedRowsStillRebuildTheirGroup) {
  std::mt19937 rng(4242);
  EncoderSink enc;
  auto encoder = NEW_FEC::createFecEncoder(&enc);
  struct Sent {
    Bytes bytes;
    uint64_t arrivalMs;
  };
  std::vector<Sent> datagrams;
  std::vector<std::vector<uint32_t>> groupPackets;  // ids per group
  std::vector<std::vector<bool>> groupLost;
  std::vector<int> groupK;
  std::vector<uint32_t> inGroup;
  uint32_t sent = 0;
  uint64_t now = 1000;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  while (groupPackets.size() < 400) {
    Bytes p = randomPacket(rng, 4 + (rng() % 3 == 0 ? 600 + rng() % 700 : rng() % 200));
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(sent >> (8 * i));
    inGroup.push_back(sent++);
    now += 2 + rng() % 5;
    const size_t before = enc.events.size();
    encoder->encodePacket(p.data(), static_cast<uint16_t>(p.size()), now, 50,
                          static_cast<uint16_t>(2 + rng() % 3));
    if (enc.events.size() == before) continue;
    std::vector<bool> lost;
    uint64_t leave = now;
    for (size_t i = before; i < enc.events.size(); ++i) {
      // Paced a millisecond apart, then delayed 40-80 ms; 5 % lost.
      lost.push_back(uniform(rng) < 0.05);
      if (!lost.back()) datagrams.push_back({enc.events[i].bytes, leave + 40 + rng() % 41});
      ++leave;
    }
    groupPackets.push_back(inGroup);
    groupLost.push_back(lost);
    groupK.push_back(enc.events[before].bytes[2]);
    inGroup.clear();
  }
  std::stable_sort(datagrams.begin(), datagrams.end(),
                   [](const Sent& a, const Sent& b) { return a.arrivalMs < b.arrivalMs; });

  DecoderSink dec;
  NEW_FEC::FecReceiveDec decoder(&dec);
  for (const Sent& d : datagrams) {
    decoder.decodePacket(d.bytes.data(), static_cast<uint16_t>(d.bytes.size()), "", 1, d.arrivalMs, 1, 0);
  }
  std::vector<int> times(sent, 0);
  for (const Delivery& d : dec.got) {
    const uint32_t id = d.bytes[0] | d.bytes[1] << 8 | d.bytes[2] << 16 | uint32_t{d.bytes[3]} << 24;
    ASSERT_LT(id, sent);
    ++times[id];
  }
  int missing = 0;
  int twice = 0;
  size_t repairable = 0;
  // The last groups may still wait for what never comes.
  for (size_t g = 0; g + 4 < groupPackets.size(); ++g) {
    const bool solvable = fec_oracle::solvable(groupLost[g], groupK[g]);
    bool anyLost = false;
    for (int p = 0; p < groupK[g]; ++p) anyLost = anyLost || groupLost[g][p];
    repairable += solvable && anyLost ? 1 : 0;
    for (uint32_t id : groupPackets[g]) {
      if (solvable && times[id] == 0) ++missing;
      twice += times[id] > 1 ? 1 : 0;
    }
  }
  EXPECT_GT(repairable, 20u);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(twice, 0);
}

TEST(NewFecLog, TextsGoToTheDebugLog) {
  KZPLAT::LogCapture capture;
  EncoderSink enc;
  NEW_FEC::FecSendEnc encoder(&enc);
  const Bytes packet(20, 1);
  encoder.encodePacket(packet.data(), 20, 10, 50, 3);
  encoder.encodePacket(nullptr, 0, 100, 50, 3);
  DecoderSink dec;
  NEW_FEC::FecReceiveDec decoder(&dec);
  for (const Bytes& d : makeGroup(4, 1, 1)) {
    decoder.decodePacket(d.data(), static_cast<uint16_t>(d.size()), "", 1, 10, 1, 0);
  }
  for (const char* text : {"_RdtNum: 3 \n", "GroupSeq = 4,InGroupIndex = 1\n",
                           "enoughFecPacket is true\n", "kfr_FecReceiveDec::resetFECDecParam\n"}) {
    bool found = false;
    for (const auto& line : capture.lines()) {
      found = found || (line.tag == "ME" && line.level == 3 && line.text == text);
    }
    EXPECT_TRUE(found) << text;
  }
}

}  // namespace newfec_test
