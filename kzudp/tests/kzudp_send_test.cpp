// The KZUDP send stages: framing through the wired chain, FEC grouping and
// hand-back, the retransmission store, the socket stage's totals and the
// acknowledged message channels.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "kzudp/src/KZUDPMessage.h"
#include "kzudp/tests/KZSendChainFixture.h"

namespace kzudp_send_test {
namespace {

// Fills size bytes with a run that steps by 7 modulo 256, so first 5 gives 5, 12, 19. The first
// byte is the part that matters to the callers: most of them pass the channel there and later
// match an output to its input by it. Size 0 gives an empty buffer.
Bytes patterned(size_t size, uint8_t first) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(first + i * 7);
  if (!b.empty()) b[0] = first;
  return b;
}

// Two lower-case hex digits per byte, the form in which openssl prints digests, so the strings
// compare directly. The scratch buffer holds the two digits and the terminator of snprintf.
std::string hexOf(const Bytes& b) {
  std::string out;
  char two[3];
  for (uint8_t v : b) {
    snprintf(two, sizeof two, "%02x", v);
    out += two;
  }
  return out;
}

// The first four bytes of each datagram's SHA-1 over header, body and key,
// as openssl computes them, in one run for all datagrams.
std::vector<std::string> opensslTags(const std::vector<Datagram>& datagrams, const std::string& key) {
  // The directory has to outlive the openssl run, which reads the files by path. It stays in scope
  // until the function returns, after the output has been taken.
  KZPLAT::test::TempDir dir("kzudp-send");
  std::string command = "openssl dgst -sha1 -r";
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const std::string path = dir.file("d" + std::to_string(i));
    // The stream is scoped to one pass of the loop, so it is closed and flushed before openssl
    // opens the file. Moved out of the loop, the last file could still be partly buffered when it
    // is hashed.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(datagrams[i].signedPart.data()),
              std::streamsize(datagrams[i].signedPart.size()));
    // The key is hashed as plain trailing bytes after the signed part, a simple digest over the
    // concatenation and not an HMAC.
    out.write(key.data(), std::streamsize(key.size()));
    command += " " + path;
  }
  // openssl prints one line per file in argument order, so line i belongs to datagram i. With -r
  // the digest comes first on the line, and its first 8 hex digits are the 4 bytes compared.
  std::istringstream lines(KZPLAT::test::commandOutput(command));
  std::vector<std::string> tags;
  std::string line;
  while (std::getline(lines, line)) tags.push_back(line.substr(0, 8));
  return tags;
}

// Every datagram reads back and carries the authentication tag openssl gives.
std::vector<Datagram> readAllChecked(const SendChain& chain) {
  std::vector<Datagram> out;
  for (const auto& sent : chain.raw.sent()) {
    out.push_back(readDatagram(sent.bytes));
    // A datagram that fails to read is still kept in the result, so the indexes stay in step with
    // what was sent and the failure message shows the raw bytes.
    EXPECT_TRUE(out.back().ok) << hexOf(sent.bytes);
  }
  // Without file arguments openssl dgst reads standard input, so an empty list must not reach it
  // or the test would wait there.
  if (out.empty()) return out;
  const auto tags = opensslTags(out, chain.options.key);
  EXPECT_EQ(tags.size(), out.size());
  // Bounded by both lengths: if openssl is missing or prints too few lines, the size check above
  // fails and the loop does not run past the tags.
  for (size_t i = 0; i < out.size() && i < tags.size(); ++i) EXPECT_EQ(hexOf(out[i].authTrailer), tags[i]) << i;
  return out;
}

// --- Framing through the chain.

TEST(KZUDPSendFraming, MediaWithFecOffAndOn) {
  struct Case {
    const char* name;
    bool fecEnable;
    uint16_t fecNum;
  };
  // FEC takes both the switch and a number above 0. The first two cases each lack one of them and
  // must give the same plain output.
  for (const Case& c : {Case{"FEC switch off", false, 2}, Case{"FEC number 0", true, 0}, Case{"FEC r=2", true, 2}}) {
    SCOPED_TRACE(c.name);
    KZPLAT::ManualClock clock;
    SendChainOptions options;
    options.fecEnable = c.fecEnable;
    options.fecNum = c.fecNum;
    SendChain chain(options);
    // Each body starts with its channel, so an output can be matched to its input.
    const std::vector<std::pair<Bytes, uint16_t>> inputs = {
        {patterned(300, 5), 5}, {patterned(900, 6), 6}, {patterned(40, 9), 9}};
    for (const auto& in : inputs) chain.sendMedia(in.first, in.second, 1);
    // 60 ms is past the 50 ms a group may be held, so this one tick sends the group. With FEC off
    // the packets have left already.
    chain.advanceAndTick(clock, 60);

    const auto datagrams = readAllChecked(chain);
    const bool fec = c.fecEnable && c.fecNum != 0;
    for (size_t i = 0; i < datagrams.size(); ++i) {
      // Numbers start at 1 and rise without a gap in the order of leaving; slices and redundancy
      // packets take numbers from the same series as plain media.
      EXPECT_EQ(datagrams[i].seq, i + 1);
      EXPECT_EQ(datagrams[i].flags, fec ? KZUDP::kKZUDPFlagFec : 0);
    }
    if (!fec) {
      ASSERT_EQ(datagrams.size(), inputs.size());
      for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(datagrams[i].body, inputs[i].first);
        EXPECT_EQ(datagrams[i].channelId, inputs[i].second);
      }
      continue;
    }
    // One group: the 300-byte packet and the 900-byte one cut into slices,
    // the 40-byte one, then two redundancy packets with the last input's
    // parameters.
    ASSERT_GE(datagrams.size(), 5u);
    size_t redundant = 0;
    for (const auto& d : datagrams) {
      // Five descriptor bytes precede the payload of an FEC body, so the reads of body[4] and
      // body[5] below need at least six bytes.
      ASSERT_GT(d.body.size(), 5u);
      // The low bit of the second descriptor byte marks a redundancy packet. Its payload is no
      // input's bytes, so only its channel is checked: 9, that of the last packet in the group.
      if (d.body[1] & 1) {
        ++redundant;
        EXPECT_EQ(d.channelId, 9);
        continue;
      }
      // The count must still be 0 whenever a slice turns up, which fails the test as soon as a
      // slice follows a redundancy packet.
      EXPECT_EQ(redundant, 0u) << "redundancy after the slices";
      // A first slice starts with its input's first byte, the channel.
      const bool continuation = d.body[4] & NEW_FEC::kNewFecDescContinuation;
      if (!continuation) {
        EXPECT_EQ(d.channelId, d.body[5]);
      }
    }
    EXPECT_EQ(redundant, 2u);
    // The counter covers slices and redundancy packets alike, and with FEC on nothing else leaves,
    // so it equals the number of datagrams.
    EXPECT_EQ(chain.statistics.fecSentPackets, datagrams.size());
    EXPECT_EQ(chain.fec->pendingCount(), 0u);
  }
}

// A message has no channel or sequence of its own. The test walks through the states in order: no
// media yet, media with channel 0, then media with a real channel, which the following message
// borrows.
TEST(KZUDPSendFraming, MessagesTakeTheSocketIdAndTheLastMediaChannel) {
  KZPLAT::ManualClock clock;
  SendChain chain;
  KZUDP::KZTMMBRMessage tmmbr;
  tmmbr.bitrate = 123456;
  chain.msg->sendMessage(tmmbr);
  EXPECT_EQ(chain.raw.count(), 0u) << "a message before any media never leaves";

  // The refused packet still uses up sequence 1, as the log line shows, so the next media packet
  // goes out as 2.
  chain.sendMedia(patterned(100, 1), 0);
  EXPECT_EQ(chain.raw.count(), 0u) << "a packet without channel is not sent";
  ASSERT_EQ(chain.log.find(3, "KZSendSocketProcessor error socketid=7,seq=1,istrans=0,ismsg=0,chanel=0").size(), 1u);

  chain.sendMedia(patterned(100, 1), 11);
  chain.msg->sendMessage(tmmbr);
  const auto datagrams = readAllChecked(chain);
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0].seq, 2);
  // The sequence field of a message holds the socket id, 7 here, and does not advance the media
  // numbering.
  EXPECT_EQ(datagrams[1].seq, 7);
  EXPECT_EQ(datagrams[1].flags, KZUDP::kKZUDPFlagMsg);
  EXPECT_EQ(datagrams[1].channelId, 11);
  KZUDP::KZUDPMsgHeader header;
  // The return value is the number of bytes read, 4 for the header. The message body starts right
  // behind it, which is why the read below skips 4 bytes.
  ASSERT_EQ(KZUDP::readMsgHeader(datagrams[1].body.data(), int32_t(datagrams[1].body.size()), &header), 4);
  EXPECT_EQ(header.type, KZUDP::kKZUDPMsgTMMBR);
  KZUDP::KZTMMBRMessage back;
  ASSERT_EQ(back.read(datagrams[1].body.data() + 4, int32_t(datagrams[1].body.size() - 4)), tmmbr.size());
  EXPECT_EQ(back.bitrate, 123456u);
  // Two, although one message datagram left: the message dropped for want of a channel is counted
  // too. The store below holds one entry, the media packet with sequence 2, as the packet refused
  // for channel 0 is not in it.
  EXPECT_EQ(chain.statistics.msgSentPackets, 2u);
  // Messages are not stored for retransmission.
  EXPECT_EQ(chain.retrans->count(), 1);
}

// With a mode the authenticator does not know, packets are dropped and not sent without a tag.
// They are not kept either: after the switch to SHA-1 one datagram leaves, that of the second
// packet.
TEST(KZUDPSendFraming, UnknownAuthenticationModeDropsEverything) {
  SendChainOptions options;
  options.authMode = 3;
  SendChain chain(options);
  chain.sendMedia(patterned(50, 1), 4);
  EXPECT_EQ(chain.raw.count(), 0u);
  chain.auth->setAuthMode(options.key, KZUDP::KZUDPAuthenticator::kModeSha1);
  chain.sendMedia(patterned(50, 1), 4);
  EXPECT_EQ(readAllChecked(chain).size(), 1u);
}

TEST(KZUDPSendFraming, RetransmissionGoesOutUnderTheNextSequence) {
  SendChain chain;
  for (uint8_t i = 1; i <= 3; ++i) chain.sendMedia(patterned(200, i), 4);
  const Bytes stored = chain.raw.sent()[1].bytes;
  KZUDP::KZRetransReqMessage request;
  // The same number twice in one request must give one resend, so the total below is 4 datagrams
  // and not 5.
  request.seqList = {2, 2};
  chain.retrans->handleMessage(request);
  const auto datagrams = readAllChecked(chain);
  ASSERT_EQ(datagrams.size(), 4u);
  // The resend takes the next free number, 4 after the three media packets. The flag and the
  // unchanged body are what tie it to the original, not the sequence.
  EXPECT_EQ(datagrams[3].seq, 4);
  EXPECT_EQ(datagrams[3].flags, KZUDP::kKZUDPFlagRetrans);
  EXPECT_EQ(datagrams[3].body, patterned(200, 2));
  EXPECT_EQ(chain.statistics.retransSentPackets, 1u);
  // Byte counts include 28 bytes per datagram on top of the framed size. Here 200 bytes of body
  // become 216 framed and 244 counted.
  EXPECT_EQ(chain.statistics.retransSentBytes, stored.size() + 28);
  // Stored again under its new number.
  request.seqList = {4};
  // A number that was resent is spent, but its copy under 4 is a new entry and can be asked for in
  // turn, so a lost resend can be recovered as well.
  chain.retrans->handleMessage(request);
  EXPECT_EQ(chain.raw.count(), 5u);
}

// Each resend goes back into the store under a new number as it leaves; a
// request is answered from the store as it stood when the request came, so
// numbers past the newest stored never reach the resends of this request.
TEST(KZUDPSendFraming, OneRequestResendsEachStoredPacketOnce) {
  struct Case {
    const char* name;
    std::vector<uint16_t> request;
    uint64_t resent;
    int stored = 200;
  };
  std::vector<uint16_t> newestFirst;
  // The loop ends because the unsigned counter goes from 1 to 0, where the condition fails. A
  // condition of s >= 0 would hold for every value and never end.
  for (uint16_t s = 250; s >= 1; --s) newestFirst.push_back(s);
  std::vector<uint16_t> allThenPast;
  // Asks for 1 to 260 when 200 are stored. The resends of 1 to 60 are stored as 201 to 260 while
  // the request is still being worked on, so a live lookup would resend them again.
  for (uint16_t s = 1; s <= 260; ++s) allThenPast.push_back(s);
  std::vector<uint16_t> pastThenAll;
  for (uint16_t s = 201; s <= 260; ++s) pastThenAll.push_back(s);
  for (uint16_t s = 1; s <= 200; ++s) pastThenAll.push_back(s);
  // Runs to 460, past the 400 that 200 resends can reach, so the resends' own numbers are asked
  // for both before and after the stored ones.
  for (uint16_t s = 201; s <= 460; ++s) pastThenAll.push_back(s);
  const Case cases[] = {
      {"the 200 stored, then 60 past the newest", allThenPast, 200},
      {"past the newest before and after the stored ones", pastThenAll, 200},
      {"each number twice", {5, 5, 6, 6, 200, 200}, 3},
      {"the newest first, then older ones", {200, 199, 1}, 3},
      // The resends would evict the oldest entries before they are served.
      {"a full store asked newest first", newestFirst, 250, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendChain chain;
    // The chain numbers these 1 to c.stored, the numbers the requests are built on. The first byte
    // wraps past 255, which does no harm as bodies are not compared here.
    for (int i = 0; i < c.stored; ++i) chain.sendMedia(patterned(100, uint8_t(i)), 4);
    ASSERT_EQ(chain.raw.count(), size_t(c.stored));
    KZUDP::KZRetransReqMessage request;
    request.seqList = c.request;
    chain.retrans->handleMessage(request);
    EXPECT_EQ(chain.statistics.retransSentPackets, c.resent);
    // The counter alone could miss datagrams that left without being counted as resends, so the
    // raw total is checked against it.
    EXPECT_EQ(chain.raw.count(), size_t(c.stored) + c.resent);
  }
}

// The pacing stage drops a frame's packets together: each media packet the
// owner hands over carries the frame time of its private media header, FEC
// slices that of their packet; a packet too short for the header has none.
TEST(KZUDPSendFraming, MediaPacketsCarryTheirFrameTimeToPacing) {
  for (const bool fec : {false, true}) {
    SCOPED_TRACE(fec ? "FEC on" : "FEC off");
    SendChainOptions options;
    // One redundancy packet per group or none. A number of 0 turns FEC off although the switch
    // stays at its default.
    options.fecNum = fec ? 1 : 0;
    SendChain chain(options);
    RecordingStage paced;
    // The recorder hangs beside the normal next stage of the flow stage, so it sees the samples
    // with their parameters, which are gone once the datagram has been written out.
    chain.flow->addDownstream(&paced);
    Bytes frame = patterned(300, 4);
    // The frame time lies in bytes 4 to 7, most significant first, so these four bytes read back
    // as 0x12345678.
    frame[4] = 0x12, frame[5] = 0x34, frame[6] = 0x56, frame[7] = 0x78;
    chain.sendMedia(frame, 4);
    // An 11-byte packet is too short for the header and must arrive with hasFrame unset, not with
    // a time taken from whatever bytes it has.
    chain.sendMedia(patterned(11, 4), 4);
    KZPLAT::ManualClock clock;
    // With FEC on both packets wait in a group until a tick past the limit; 200 ms is well beyond
    // it.
    chain.advanceAndTick(clock, 200);
    ASSERT_GE(paced.packets.size(), 2u);
    // The 300-byte frame was sent first, so the first recorded packet is either the frame itself
    // or its first slice. Both must carry its time.
    const auto* first = paced.packets[0]->getParam<KZUDP::KZBufferParam>();
    EXPECT_TRUE(first->hasFrame);
    EXPECT_EQ(first->frameTime, 0x12345678u);
    bool sawShort = false;
    for (const auto& packet : paced.packets) {
      const auto* param = packet->getParam<KZUDP::KZBufferParam>();
      if (!param->hasFrame) sawShort = true;
    }
    EXPECT_TRUE(sawShort);
  }
}

// --- FEC grouping on the stage's tick and the mended hand-back.

// The datagrams as a trace, runs of one kind and channel collapsed: "U<ch>"
// a packet sent without FEC (its body checked against its input), "F<ch>" the
// slices of grouped packets, "R<ch>" redundancy packets.
std::string fecTrace(const SendChain& chain) {
  std::string trace;
  std::string last;
  for (const Datagram& d : readAllChecked(chain)) {
    std::string token;
    if (!(d.flags & KZUDP::kKZUDPFlagFec)) {
      token = "U" + std::to_string(d.channelId);
      // Only meaningful if the test sent patterned(size, channel), since the expected body is
      // rebuilt from the channel. Callers of this helper have to keep to that.
      EXPECT_EQ(d.body, patterned(d.body.size(), uint8_t(d.channelId)));
    } else {
      EXPECT_GT(d.body.size(), 5u);
      // EXPECT does not leave the function, so a body that is too short is skipped here before its
      // bytes are read.
      if (d.body.size() <= 5) continue;
      const bool redundant = d.body[1] & 1;
      token = (redundant ? "R" : "F") + std::to_string(d.channelId);
      // A first slice starts with its input's first byte, the channel.
      if (!redundant && !(d.body[4] & NEW_FEC::kNewFecDescContinuation)) {
        EXPECT_EQ(d.body[5], d.channelId);
      }
    }
    // Runs of F and R collapse because the number of slices depends on packet sizes. U tokens are
    // kept one by one, so a plain packet sent twice shows up in the trace.
    if (token == last && token[0] != 'U') continue;
    trace += (trace.empty() ? "" : " ") + token;
    last = token;
  }
  return trace;
}

// The limit is 50 ms and must be exceeded, not just reached. The two default ticks advance 20 ms
// each, the third 10 ms, which makes 50 with nothing sent; one more millisecond releases the
// group.
TEST(KZUDPSendFec, IdleGroupLeavesAtTheFirstTickPastItsLimit) {
  KZPLAT::ManualClock clock;
  SendChainOptions options;
  options.fecNum = 2;
  SendChain chain(options);
  chain.sendMedia(patterned(100, 3), 3);
  chain.sendMedia(patterned(100, 4), 4);
  for (int t = 0; t < 2; ++t) chain.advanceAndTick(clock);
  chain.advanceAndTick(clock, 10);  // exactly 50 ms: not yet past
  EXPECT_EQ(chain.raw.count(), 0u);
  chain.advanceAndTick(clock, 1);
  // Both packets were held in one group: their slices leave in order and the redundancy takes
  // channel 4, that of the last packet.
  EXPECT_EQ(fecTrace(chain), "F3 F4 R4");
  EXPECT_EQ(chain.fec->pendingCount(), 0u);
}

TEST(KZUDPSendFec, SwitchingFecOffSendsTheHeldGroupFirst) {
  KZPLAT::ManualClock clock;
  SendChainOptions options;
  options.fecNum = 2;
  SendChain chain(options);
  chain.sendMedia(patterned(100, 1), 1);
  chain.sendMedia(patterned(100, 2), 2);
  // No tick runs and the clock stands still, so the held group cannot leave by its time limit. It
  // has to go ahead of packet 9, still with its redundancy, or the order of the media would
  // change.
  chain.fec->setFecNum(0);
  chain.sendMedia(patterned(100, 9), 9);
  EXPECT_EQ(fecTrace(chain), "F1 F2 R2 U9");
  EXPECT_EQ(chain.fec->pendingCount(), 0u);
}

TEST(KZUDPSendFec, UnprotectablePacketsLeaveWithTheirOwnParameters) {
  struct Step {
    size_t size;
    uint8_t channel;
    // Moves the clock without a tick, so the FEC stage sees the time pass only when the next
    // packet arrives.
    uint64_t advanceBeforeMs;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* trace;
  };
  // U marks packets sent without FEC. The 1500-byte packet overtakes the held group, which goes on
  // collecting: 1 and 3 still share a group. In the last case 1 and 2 both leave plain and 3 is
  // protected on its own.
  const Case cases[] = {
      {"a packet too long for a slice, while a group is held", {{100, 1, 0}, {1500, 2, 0}, {80, 3, 0}},
       "U2 F1 F3 R3"},
      {"an empty packet", {{0, 5, 0}, {80, 6, 0}}, "U5 F6 R6"},
      {"a group that needs more than 12 slices", {{12, 1, 0}, {13, 2, 60}, {80, 3, 0}}, "U1 U2 F3 R3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KZPLAT::ManualClock clock;
    SendChainOptions options;
    options.fecNum = 2;
    SendChain chain(options);
    for (const Step& s : c.steps) {
      clock.advanceMs(s.advanceBeforeMs);
      chain.sendMedia(patterned(s.size, s.channel), s.channel);
    }
    // Releases whatever group is still held after the last step, so the trace covers all the
    // packets.
    chain.advanceAndTick(clock, 60);
    EXPECT_EQ(fecTrace(chain), c.trace);
    EXPECT_EQ(chain.fec->pendingCount(), 0u);
  }
}

// --- Retransmission store.


// A framed datagram as the socket stage passes it on: header, a 2-byte body
// holding the sequence (or an FEC body) and both trailers.
std::shared_ptr<KZPLAT::Sample> framedDatagram(uint16_t seq, int fecBody = -1) {
  // The parameters are set by hand because no socket stage runs in these tests. The store is told
  // the sequence, that the sample is framed and whether it holds an FEC body.
  auto sample = KZPLAT::SampleAllocator::allocate(100, KZUDP::kKZUDPParamSize, 16);
  auto* param = sample->emplaceParam<KZUDP::KZBufferParam>();
  param->seq = seq;
  param->channelId = 4;
  param->framed = true;
  param->isFec = fecBody >= 0;
  // The 8-byte header carries the sequence in bytes 2 and 3, high byte first.
  Bytes bytes = {0, 0, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 0};
  if (fecBody >= 0) {
    // Five descriptor bytes and one byte of payload. The low bit of fecBody lands in the second
    // descriptor byte, so 0x01 makes a redundancy packet and 0x00 a slice.
    bytes.insert(bytes.end(), {0x10, uint8_t(fecBody), 1, 2, 0, 0xAB});
  } else {
    bytes.insert(bytes.end(), {uint8_t(seq >> 8), uint8_t(seq)});
  }
  // Fills both trailers, 4 bytes each, with a value that stands out. The sample is 18 bytes long,
  // or 22 with an FEC body, and a resend must be cut back to 2 or 6.
  bytes.insert(bytes.end(), 8, 0xEE);
  sample->writeData(0, bytes.data(), uint32_t(bytes.size()));
  return sample;
}

TEST(KZUDPRetransStore, StoreAndRequest) {
  struct Op {
    enum Kind { kStore, kStoreFecRedundant, kStoreFecSource, kRequest } kind;
    std::vector<uint16_t> seqs;
    std::vector<uint16_t> resent;  // for a request: the stored sequences passed on
    // Counts entries, including the empty ones made for skipped numbers: storing 10, 11 and 14
    // gives 5, because 12 and 13 take a place each.
    int countAfter;
  };
  using K = Op::Kind;
  std::vector<uint16_t> first250;
  for (uint16_t s = 1; s <= 250; ++s) first250.push_back(s);
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  // The store covers a run of numbers that ends at the newest and is at most 250 long. After 10
  // and 30010 it spans 29761 to 30010: 30000 fills an empty place inside, while 29760 is one too
  // old, clears the store and becomes its single entry. Comparisons have to follow the 16-bit
  // wrap, so 0 comes right after 65535.
  const Case cases[] = {
      {"gaps, single resend",
       {{K::kStore, {10, 11, 14}, {}, 5},
        {K::kRequest, {12}, {}, 5},
        {K::kRequest, {11}, {11}, 5},
        {K::kRequest, {11}, {}, 5},
        {K::kRequest, {10, 14, 13}, {10, 14}, 5}}},
      {"newest already sent finds nothing until the next store",
       {{K::kStore, {10, 11}, {}, 2},
        {K::kRequest, {11}, {11}, 2},
        {K::kRequest, {10}, {}, 2},
        {K::kStore, {12}, {}, 3},
        {K::kRequest, {10}, {10}, 3}}},
      {"older than everything clears",
       {{K::kStore, {100, 101}, {}, 2}, {K::kStore, {50}, {}, 1}, {K::kRequest, {100, 50}, {50}, 1}}},
      {"a late packet fills its empty entry",
       {{K::kStore, {20, 23}, {}, 4}, {K::kStore, {21}, {}, 4}, {K::kRequest, {21}, {21}, 4}}},
      {"250 held, each new one evicts the oldest",
       {{K::kStore, first250, {}, 250},
        {K::kStore, {251}, {}, 250},
        {K::kRequest, {1, 2, 251}, {2, 251}, 250}}},
      {"wrap at 65535",
       {{K::kStore, {65534, 65535, 0, 1}, {}, 4}, {K::kRequest, {65535, 0, 1}, {65535, 0, 1}, 4}}},
      {"a gap wider than the ring",
       {{K::kStore, {10, 30010}, {}, 250},
        {K::kRequest, {10, 29800}, {}, 250},
        {K::kStore, {30000}, {}, 250},
        {K::kStore, {29760}, {}, 1},  // older than the window: clears
        {K::kRequest, {30010, 29760}, {29760}, 1}}},
      {"redundancy packets are never resent",
       {{K::kStoreFecSource, {5}, {}, 1},
        {K::kStoreFecRedundant, {6}, {}, 2},
        {K::kStore, {7}, {}, 3},
        {K::kRequest, {6, 5}, {5}, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KZUDP::KZUDPStatistics statistics;
    KZUDP::KZRetransSendProcessor store(KZUDP::KZRetransProcessorParam("retrans_send", 1), true, nullptr, &statistics);
    RecordingStage out(&statistics);
    store.addDownstream(&out);
    // The statistics run on through a case while the recorded packets are cleared before each
    // step, so the resends are summed here for the check at the end.
    uint64_t resentTotal = 0;
    for (const Op& op : c.ops) {
      out.packets.clear();
      if (op.kind == K::kRequest) {
        KZUDP::KZRetransReqMessage request;
        request.seqList = op.seqs;
        store.handleMessage(request);
        // An assertion, not an expectation, since the loop below indexes both lists by the
        // expected length.
        ASSERT_EQ(out.packets.size(), op.resent.size());
        for (size_t i = 0; i < op.resent.size(); ++i) {
          const auto* param = out.packets[i]->getParam<KZUDP::KZBufferParam>();
          EXPECT_TRUE(param->isRetrans);
          // Clearing this flag makes the sample count as unframed again, so that the stages behind
          // it write a new header and trailers around the body.
          EXPECT_FALSE(param->framed);
          // The store passes the sequence it was asked for. The new number is given further down
          // the chain, which is not connected here.
          EXPECT_EQ(param->seq, op.resent[i]);
          // The body alone: header and trailers are written again downstream.
          const uint8_t* body = out.packets[i]->getData();
          if (param->isFec) {
            EXPECT_EQ(out.packets[i]->getUsedSize(), 6u);
          } else {
            ASSERT_EQ(out.packets[i]->getUsedSize(), 2u);
            EXPECT_EQ(uint16_t(body[0] << 8 | body[1]), op.resent[i]);
          }
          // The header is written in front of the body later, so the sample must keep at least a
          // header's length of free space ahead of its data.
          EXPECT_GE(out.packets[i]->getOffsetSize(), KZUDP::kKZUDPHeaderLength);
        }
        resentTotal += op.resent.size();
      } else {
        for (uint16_t seq : op.seqs) {
          const int fecBody = op.kind == K::kStoreFecRedundant ? 0x01 : op.kind == K::kStoreFecSource ? 0x00 : -1;
          store.handleData(nullptr, framedDatagram(seq, fecBody));
        }
      }
      // Checked after each step, requests included: a resent entry is marked and stays in place,
      // so a request leaves the count unchanged.
      EXPECT_EQ(store.count(), op.countAfter);
    }
    EXPECT_EQ(statistics.retransSentPackets, resentTotal);
  }
}

// Each number asked for is accounted for once, by what became of it: the
// figures that tell a hole the sender could not fill from one it never heard of.
TEST(KZUDPRetransStore, CountsWhatBecameOfEachNumberAsked) {
  KZUDP::KZUDPStatistics statistics;
  KZUDP::KZRetransSendProcessor store(KZUDP::KZRetransProcessorParam("retrans_send", 1), true, nullptr, &statistics);
  RecordingStage out(&statistics);
  store.addDownstream(&out);
  for (uint16_t seq : {10, 11, 14}) store.handleData(nullptr, framedDatagram(seq, -1));
  auto request = [&](std::vector<uint16_t> seqs) {
    KZUDP::KZRetransReqMessage message;
    message.seqList = std::move(seqs);
    store.handleMessage(message);
  };
  request({12, 11, 11, 5});  // never held, resent, resent already, older than the store
  request({14});             // the newest: the store answers nothing more until the next packet
  request({10});
  EXPECT_EQ(out.packets.size(), 2u);
  // The outcomes add up to the numbers asked: 2 sent, 1 never stored, 1 already resent, 1 too old
  // and 1 refused make 6. A new outcome in the store needs its own counter, or this sum breaks.
  EXPECT_EQ(statistics.retransAsked, 6u);
  EXPECT_EQ(statistics.retransSentPackets, 2u);
  EXPECT_EQ(statistics.retransNeverStored, 1u);
  EXPECT_EQ(statistics.retransAlreadyResent, 1u);
  EXPECT_EQ(statistics.retransOutOfStore, 1u);
  EXPECT_EQ(statistics.retransRefused, 1u);
}

TEST(KZUDPRetransStore, KeepsNothingWhenOffOrForMessagesAndProbeCopies) {
  KZUDP::KZUDPStatistics statistics;
  // The second argument switches the store. When off, even an ordinary media datagram is not kept.
  KZUDP::KZRetransSendProcessor off(KZUDP::KZRetransProcessorParam("retrans_send", 1), false, nullptr, &statistics);
  off.handleData(nullptr, framedDatagram(1));
  EXPECT_EQ(off.count(), 0);
  KZUDP::KZRetransSendProcessor on(KZUDP::KZRetransProcessorParam("retrans_send", 1), true, nullptr, &statistics);
  // Differs from a storable datagram by the one flag set below, so the flag alone must keep it
  // out. The probe copy is built the same way.
  auto message = framedDatagram(2);
  message->getParam<KZUDP::KZBufferParam>()->isMsg = true;
  auto probeCopy = framedDatagram(3);
  probeCopy->getParam<KZUDP::KZBufferParam>()->isProbeCopy = true;
  on.handleData(nullptr, message);
  on.handleData(nullptr, probeCopy);
  EXPECT_EQ(on.count(), 0);
}

// --- Socket stage.

TEST(KZUDPSendSocket, StatisticsLineEveryTwentyFifthTick) {
  // Sends one packet of each kind, so that each column of the line has its own figure: 144 for the
  // media packet, 144 for its resend and 55 for the message, 343 together.
  SendChain chain;
  chain.sendMedia(patterned(100, 1), 4);  // 116 bytes framed, 144 counted
  KZUDP::KZRetransReqMessage request;
  request.seqList = {1};
  chain.retrans->handleMessage(request);
  KZUDP::KZTMMBRMessage tmmbr;
  chain.msg->sendMessage(tmmbr);  // 4 + 7 + 16 framed, 55 counted
  for (int i = 0; i < 24; ++i) chain.tick();
  EXPECT_TRUE(chain.log.find(0, "Send Statistic").empty());
  chain.tick();
  const auto lines = chain.log.find(0, "Send Statistic");
  ASSERT_EQ(lines.size(), 1u);
  // Rates are the bytes of 25 ticks times 16, that is 8 bits and two such spans a second: 343
  // gives 5488, 144 gives 2304 and 55 gives 880.
  EXPECT_EQ(lines[0],
            "Send Statistic socketId=7,sendSize=343,probeSize=0,retransSize=144,msgSize=55,bw=5488,probebw=0,"
            "retransBw=2304,msgBw=880");
  EXPECT_EQ(chain.statistics.sendBitrate, 5488u);
  EXPECT_EQ(chain.statistics.sentBytes, 343u);
  EXPECT_EQ(chain.statistics.sentPackets, 3u);
  // The next 25 ticks send nothing and report zeros, so the figures of the line start afresh after
  // each report and are not running totals.
  for (int i = 0; i < 25; ++i) chain.tick();
  EXPECT_EQ(chain.log.find(0, "Send Statistic").back(),
            "Send Statistic socketId=7,sendSize=0,probeSize=0,retransSize=0,msgSize=0,bw=0,probebw=0,retransBw=0,"
            "msgBw=0");
}

// The pacing queue counts what it sends while the network queue's tick
// reads the totals: run under ThreadSanitizer.
TEST(KZUDPSendSocketPacing, TotalsCountedOnThePacingQueueReadByTheTick) {
  SendChainOptions options;
  options.pacingEnable = true;
  SendChain chain(options);
  ASSERT_NE(chain.socketStage->getFlowControlSender(), nullptr);
  constexpr int kPackets = 200;
  for (int i = 0; i < kPackets; ++i) {
    chain.sendMedia(patterned(100, 1), 4);
    // Ticks between the sends make the reads overlap with counting on the other queue. 200 ticks
    // already produce eight lines, each with whatever had been counted by then.
    chain.tick();
  }
  // Sending goes on after sendMedia returns, so the test waits until all packets are out. The 25
  // ticks after that bring one more line, which picks up the remainder.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return chain.raw.count() == size_t(kPackets); }));
  uint64_t reported = 0;
  for (int i = 0; i < 25; ++i) chain.tick();
  for (const std::string& line : chain.log.find(0, "Send Statistic")) {
    unsigned size = 0;
    ASSERT_EQ(sscanf(line.c_str(), "Send Statistic socketId=7,sendSize=%u", &size), 1);
    reported += size;
  }
  // The split between the lines depends on timing, but the sum does not: 200 packets of 144
  // counted bytes are 28800. A byte lost or counted twice during a reset would change it.
  EXPECT_EQ(reported, uint64_t(kPackets) * 144);
  // Every datagram went out in order.
  const auto sent = chain.raw.sent();
  for (int i = 0; i < kPackets; ++i) EXPECT_EQ(readDatagram(sent[i].bytes).seq, i + 1);
}

// --- Acknowledged messages.

class RecordingFragments : public KZUDP::IKZMsgSendCallback {
 public:
  // Keeps a reference to each fragment, so the tests can look at the bytes after the channel has
  // moved on.
  void sendFragment(const std::shared_ptr<KZPLAT::Sample>& fragment) override { sent.push_back(fragment); }
  std::vector<std::shared_ptr<KZPLAT::Sample>> sent;
};

struct Fragment {
  KZUDP::KZUDPMsgHeader header;
  size_t bodySize = 0;
};

Fragment readFragment(const std::shared_ptr<KZPLAT::Sample>& s) {
  Fragment f;
  EXPECT_EQ(KZUDP::readMsgHeader(s->getData(), int32_t(s->getUsedSize()), &f.header), 4);
  // The 4-byte message header precedes the body in each fragment, and the size limit under test
  // applies to the body alone.
  f.bodySize = s->getUsedSize() - 4;
  return f;
}

std::shared_ptr<KZPLAT::Sample> messageOf(size_t size, uint8_t first = 1) {
  // Asks for one byte more than the message needs, so an empty message still gets a buffer.
  // Nothing is written for it and its used size stays 0.
  auto sample = KZPLAT::SampleAllocator::allocate(uint32_t(size) + 1, KZUDP::kKZUDPParamSize, 0);
  sample->emplaceParam<KZUDP::KZBufferParam>()->isMsg = true;
  const Bytes body = patterned(size, first);
  if (size > 0) sample->writeData(0, body.data(), uint32_t(size));
  return sample;
}

TEST(KZUDPMsgSend, FragmentsOfAtMost1200Bytes) {
  struct Case {
    size_t size;
    std::vector<size_t> fragments;
  };
  // A message of exactly 1200 bytes is followed by an empty fragment, and an empty message is one
  // empty fragment. So the last fragment is always shorter than 1200 in these cases.
  for (const Case& c : {Case{2500, {1200, 1200, 100}}, Case{1200, {1200, 0}}, Case{0, {0}}, Case{7, {7}}}) {
    SCOPED_TRACE(c.size);
    RecordingFragments out;
    KZUDP::KZMsgChannel channel(2, &out, nullptr);
    // The arguments after the sample are overwrite and reliable. A reliable message has needAck
    // set in each fragment, and the first message of a new channel gets id 1.
    channel.submit(messageOf(c.size), false, true);
    ASSERT_EQ(out.sent.size(), c.fragments.size());
    for (size_t i = 0; i < c.fragments.size(); ++i) {
      const Fragment f = readFragment(out.sent[i]);
      EXPECT_EQ(f.bodySize, c.fragments[i]);
      EXPECT_EQ(f.header.index, i);
      EXPECT_EQ(f.header.type, 2);
      EXPECT_EQ(f.header.msgId, 1);
      EXPECT_TRUE(f.header.needAck);
      EXPECT_FALSE(f.header.isAck);
      EXPECT_EQ(f.header.last, i + 1 == c.fragments.size());
      EXPECT_TRUE(out.sent[i]->getParam<KZUDP::KZBufferParam>()->isMsg);
    }
  }
}

TEST(KZUDPMsgSend, ChannelQueueing) {
  // Each case starts with one reliable message in flight (id 1, first byte 1).
  struct Submit {
    uint8_t first;
    bool overwrite;
    bool reliable;
  };
  struct Case {
    const char* name;
    std::vector<Submit> submits;
    bool ackInFlight;
    std::vector<uint8_t> sentFirstBytes;  // of what left after the first message
    // Includes the message in flight: one in flight and one waiting count as 2, and a reliable
    // message just started counts as 1 until it is acknowledged.
    int queuedAfter;
  };
  std::vector<Submit> twenty;
  for (uint8_t i = 2; i <= 21; ++i) twenty.push_back({i, false, true});
  std::vector<Submit> nineteenThenOne;
  for (uint8_t i = 2; i <= 20; ++i) nineteenThenOne.push_back({i, false, false});
  nineteenThenOne.push_back({21, false, true});
  std::vector<Submit> twentyUnreliable;
  for (uint8_t i = 2; i <= 21; ++i) twentyUnreliable.push_back({i, false, false});
  std::vector<uint8_t> lastTenUnreliable;
  // When twenty unreliable messages, 2 to 21, meet a reliable one in flight, the ten newest
  // survive, 12 to 21. With the one in flight that makes the 11 expected before the
  // acknowledgement.
  for (uint8_t i = 12; i <= 21; ++i) lastTenUnreliable.push_back(i);
  const Case cases[] = {
      {"queued reliable starts once the one in flight is acknowledged", {{2, false, true}}, true, {2}, 1},
      {"queued reliable waits", {{2, false, true}}, false, {}, 2},
      // Unreliable messages wait behind a reliable one and go, in their
      // order and once each, when it is done (dropped, a probe's stops were
      // lost whenever its start request was still unacknowledged).
      {"unreliable waits behind a reliable one", {{2, false, false}}, false, {}, 2},
      {"unreliable goes once the one in flight is acknowledged", {{2, false, false}}, true, {2}, 0},
      {"unreliable ones go before the next reliable starts",
       {{2, false, false}, {3, false, false}, {4, false, true}, {5, false, false}},
       true,
       {2, 3, 4},
       2},
      {"overwrite discards queue and flight and goes at once", {{2, false, true}, {3, true, false}}, false, {3}, 0},
      // The 21st: the oldest is dropped, the next starts, the newest is queued.
      {"a full queue drops its oldest", twenty, false, {2}, 20},
      // Unreliable ones make room among themselves: the reliable message in
      // flight stays until acknowledged, the newest ten unreliable ones wait.
      {"twenty unreliable ones keep the reliable one in flight", twentyUnreliable, false, {}, 11},
      {"and go once it is acknowledged", twentyUnreliable, true, lastTenUnreliable, 0},
      {"a reliable one behind nineteen unreliable ones is kept", nineteenThenOne, true,
       {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingFragments out;
    KZUDP::KZMsgChannel channel(1, &out, nullptr);
    channel.submit(messageOf(10, 1), false, true);
    for (const Submit& s : c.submits) channel.submit(messageOf(10, s.first), s.overwrite, s.reliable);
    // Acknowledges id 1, fragment 0. The messages are 10 bytes long and so have a single fragment,
    // which means one acknowledgement completes them.
    if (c.ackInFlight) channel.onAck(1, 0);
    std::vector<uint8_t> firstBytes;
    // Starts at 1 to skip the message that was in flight from the start. Byte 4 is the first one
    // behind the message header, the value each message was made with.
    for (size_t i = 1; i < out.sent.size(); ++i) firstBytes.push_back(out.sent[i]->getData()[4]);
    EXPECT_EQ(firstBytes, c.sentFirstBytes);
    EXPECT_EQ(channel.queued(), c.queuedAfter);
  }
}

// An acknowledgement for another id must not end the message in flight. Id 1 is already finished
// and id 3 has not started, so both leave message 2 waiting; only id 2 lets the third message go.
TEST(KZUDPMsgSend, OnlyTheIdInFlightIsAcknowledged) {
  struct Case {
    const char* name;
    int idDelta;  // from the id in flight
    bool completes;
  };
  for (const Case& c : {Case{"stale id", -1, false}, Case{"newer id", 1, false}, Case{"id in flight", 0, true}}) {
    SCOPED_TRACE(c.name);
    RecordingFragments out;
    KZUDP::KZMsgChannel channel(0, &out, nullptr);
    channel.submit(messageOf(10, 1), false, true);  // id 1
    channel.onAck(1, 0);
    channel.submit(messageOf(10, 2), false, true);  // id 2
    channel.submit(messageOf(10, 3), false, true);  // queued
    channel.onAck(uint16_t(2 + c.idDelta), 0);
    // True either way: message 2 is still unacknowledged, or message 3 has taken its place in
    // flight.
    EXPECT_EQ(channel.hasPending(), true);
    EXPECT_EQ(out.sent.size(), c.completes ? 3u : 2u);
    EXPECT_EQ(channel.queued(), c.completes ? 1 : 2);
  }
}

TEST(KZUDPMsgSend, ResendPassesOnManualTicks) {
  KZPLAT::ManualClock clock;
  SendChain chain;
  // Gives the socket a media channel first; without one the request could not leave and there
  // would be nothing to count.
  chain.sendMedia(patterned(10, 1), 8);
  KZUDP::KZProbeReqMessage request;
  // Reliable makes the channel keep and resend the request. No acknowledgement is ever given here,
  // so it runs through all its passes.
  request.reliable = true;
  request.overwrite = false;
  request.bitrate = 77;
  chain.msg->sendMessage(request);
  ASSERT_EQ(chain.raw.count(), 2u);
  const Datagram first = readDatagram(chain.raw.sent()[1].bytes);

  // 22 sends in all: at submission and in 21 passes, 100 ms apart from the sixth tick.
  std::vector<size_t> sendsAtTick;
  for (int t = 1; t <= 120; ++t) {
    chain.advanceAndTick(clock);
    // The count starts at 2, the media packet and the first send. A count that differs from 2 plus
    // the resends noted so far means that this tick sent another.
    if (chain.raw.count() != 2 + sendsAtTick.size()) sendsAtTick.push_back(size_t(t));
  }
  ASSERT_EQ(sendsAtTick.size(), 21u);
  EXPECT_EQ(sendsAtTick[0], 6u);
  EXPECT_EQ(sendsAtTick[1], 11u);
  // Passes come every 5 ticks of 20 ms: 6 + 20 * 5 = 106. The loop goes on to 120 to show that
  // nothing follows the last one.
  EXPECT_EQ(sendsAtTick.back(), 106u);
  // Every resend is framed afresh: same body, valid trailers.
  for (const Datagram& d : readAllChecked(chain)) {
    if (d.flags != KZUDP::kKZUDPFlagMsg) continue;
    EXPECT_EQ(d.body, first.body);
    EXPECT_EQ(d.seq, 7);
  }
  // Not each pass is logged: 21 passes leave five of these lines, while giving up is logged once.
  EXPECT_EQ(chain.log.find(0, "KZMsgSendProcessor msg retrans ").size(), 5u);
  EXPECT_EQ(chain.log.find(0, "KZMsgSendProcessor msg exceed max trans times for type 1").size(), 1u);
  EXPECT_FALSE(chain.msg->channel(1).hasPending());
}

TEST(KZUDPMsgSend, AcknowledgementsAndTheirFaults) {
  SendChain chain;
  chain.sendMedia(patterned(10, 1), 8);
  KZUDP::KZUDPMsgHeader header;
  header.type = 2;
  // Above 255, so an id cut to one byte would come back wrong.
  header.msgId = 300;
  header.index = 4;
  header.needAck = true;
  chain.msg->sendAck(header);
  auto datagrams = readAllChecked(chain);
  ASSERT_EQ(datagrams.size(), 2u);
  KZUDP::KZUDPMsgHeader back;
  ASSERT_EQ(KZUDP::readMsgHeader(datagrams[1].body.data(), int32_t(datagrams[1].body.size()), &back), 4);
  // An acknowledgement is the 4-byte header alone; it returns the id and index it was given and
  // has isAck set.
  EXPECT_EQ(datagrams[1].body.size(), 4u);
  EXPECT_TRUE(back.isAck);
  EXPECT_EQ(back.msgId, 300);
  EXPECT_EQ(back.index, 4);

  KZUDP::KZTMMBRMessage tmmbr;
  // Set this way the message joins the channel as reliable and stays in flight, with id 1, until
  // the acknowledgement at the end.
  tmmbr.overwrite = false;
  tmmbr.reliable = true;
  chain.msg->sendMessage(tmmbr);
  header.msgId = 1;
  // The message has one fragment, so 0 is its single valid index. Index 1 equals the fragment
  // count, the first value out of range, and has to be logged.
  header.index = 1;
  chain.msg->onAck(header);
  EXPECT_EQ(chain.log.find(0, "KZMsgSendProcessor onAck incorrect seq for msg id 1, seq=1, but max=1").size(), 1u);
  // There is no channel for message type 3, so the acknowledgement has to be turned away with a
  // log line before a channel is looked up.
  header.type = 3;
  chain.msg->onAck(header);
  EXPECT_EQ(chain.log.find(2, "KZMsgSendProcessor unknow ack msg type = 3").size(), 1u);
  header.type = 2;
  // Now type, id and index all match, so the message is complete and the channel has nothing left
  // to wait for.
  header.index = 0;
  chain.msg->onAck(header);
  EXPECT_FALSE(chain.msg->channel(2).hasPending());
}

}  // namespace
}  // namespace kzudp_send_test
