// H.281 camera control frames and their HDLC framing: every request value
// builds its frame and parses back to its axis, received frames parse as
// the table says, the FCS matches CRC-16/X-25, packed frames match the wire
// vector, and the unframer rejects every malformed line without reading or
// writing past the buffers it is given (exact-size heap blocks, so
// AddressSanitizer sees any overrun).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/src/Message/H281FrameUnpacker.h"
#include "media_engine/src/Message/HdlcFramer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Nine octets precede the action, so it starts at index 9 of a frame. Index 7 holds the client
// that selects the parser's path: 1 here for camera control, 0 in the next constant for a CME
// message. The tests append octets from index 9 on, which is where the names octet9, octet10 and
// octet11 come from.
const Bytes kH281HeaderCamera = {0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC0};
const Bytes kH281HeaderCme = {0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0};

// The first argument is taken by value and extended as a copy, so the shared header constants stay
// as they are.
Bytes h281Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each octet becomes two digits and a space, which with the terminator fills the four chars of
// buf. Literals compared with the result therefore need a trailing space, as in "03 C0 ".
std::string h281Hex(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof(buf), "%02X ", b);
    out += buf;
  }
  return out;
}

// A copy in a heap block of exactly the input's size.
std::unique_ptr<uint8_t[]> h281ExactCopy(const Bytes& bytes) {
  // Empty input gets a block of one octet, so the pointer is still usable while the caller passes
  // a length of 0.
  std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  return block;
}

// The action stays PAN whatever the value is, so the tilt and zoom cases show that the builder
// goes by the value alone. The value comes in as a plain integer so that tests can pass numbers
// outside the table, such as 257.
H281Request h281Request(int32_t value, int32_t timeout = 0) {
  H281Request r;
  r.action = KZNW::FECC_ACTION_PAN;
  r.value = static_cast<KZNW::FECCValue>(value);
  r.timeout = timeout;
  return r;
}

// Runs the builder on a block filled with 0xEE and with length preset to 99, so that a refusal has
// to be visible in both: length must be set to 0 and no octet may be touched, not even the ones
// that would have fitted. On a refusal the caller's frame ends up empty.
bool buildH281(const H281Request& r, Bytes* frame, size_t capacity = H281FrameUnpacker::kMaxBuiltFrameLength) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[capacity]);
  std::memset(block.get(), 0xEE, capacity);
  size_t length = 99;
  const bool ok = H281FrameUnpacker::buildAction(r, block.get(), capacity, &length);
  frame->assign(block.get(), block.get() + length);
  if (!ok) {
    EXPECT_EQ(length, 0u);
    for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(block[i], 0xEE) << "written at " << i;
  }
  return ok;
}

// The parser reads a temporary copy, which is freed on return; only what it stored in message
// outlives the call.
bool parseH281(const Bytes& frame, H281Message* message) {
  auto block = h281ExactCopy(frame);
  return H281FrameUnpacker::parse(block.get(), frame.size(), message);
}

// The output buffer is sized by packedCapacity, and the length that comes back must be strictly
// smaller: the packer also writes into one last octet that it does not count. The preset 99 shows
// whether a refusal resets the length.
bool packHdlc(const Bytes& frame, Bytes* packed) {
  const size_t capacity = HdlcFramer::packedCapacity(frame.size());
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
  size_t length = 99;
  const bool ok = HdlcFramer::pack(frame.data(), frame.size(), out.get(), capacity, &length);
  if (!ok) {
    EXPECT_EQ(length, 0u);
  }
  EXPECT_LT(length, capacity);
  packed->assign(out.get(), out.get() + length);
  return ok;
}

// The default capacity of 1024 is far above the longest frame the unframer takes (262 octets), so
// with it a refusal comes from the line itself. Tests of the caller's limit pass a smaller
// capacity.
bool unpackHdlc(const Bytes& packed, Bytes* frame, size_t capacity = 1024) {
  auto in = h281ExactCopy(packed);
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
  size_t length = 99;
  const bool ok = HdlcFramer::unpack(in.get(), packed.size(), out.get(), capacity, &length);
  if (!ok) {
    EXPECT_EQ(length, 0u);
  }
  frame->assign(out.get(), out.get() + length);
  return ok;
}

// The bitwise CRC-16/X-25, independent of the table.
uint16_t referenceFcs16(const Bytes& bytes) {
  // The register starts as all ones and is complemented at the end, so empty input gives ~0xFFFF =
  // 0, the same value the tests expect of fcs16 for a null pointer and length 0.
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    // The octet goes in least significant bit first, so the register shifts right and 0x8408 is
    // the CRC polynomial 0x1021 with its bits reversed.
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return uint16_t(~crc);
}

// Builds a line bit by bit, independently of the framer: octets least
// significant bit first, optionally stuffed, packed most significant bit
// first; the tail is padded with 1 bits (an idle line).
class HdlcLine {
 public:
  // Appends the bits exactly as written: nothing is stuffed and _ones is not updated. This is how
  // the tests put aborts, stray bits and idle runs on a line that octets() could not produce.
  HdlcLine& bits(const std::string& text) {
    for (char c : text) put(c == '1');
    return *this;
  }
  HdlcLine& flags(int count) {
    for (int i = 0; i < count; ++i) bits("01111110");
    // A flag is sent without stuffing and ends in 0, so a run of 1 bits from before it must not
    // count towards the stuffing of the octets that follow.
    _ones = 0;
    return *this;
  }
  // Adds a 0 after five 1 bits in a row, so that the six 1 bits of a flag cannot appear inside the
  // data. The run is counted across octets and across calls. For 0xFF the line gets 11111, 0, 111
  // and _ones stays at 3; if 0x03 follows, its second 1 bit completes five and another 0 goes in
  // there.
  HdlcLine& octets(const Bytes& bytes) {
    for (uint8_t b : bytes) {
      for (int i = 0; i < 8; ++i) {
        const bool bit = (b >> i) & 1;
        put(bit);
        _ones = bit ? _ones + 1 : 0;
        if (_ones == 5) {
          put(false);
          _ones = 0;
        }
      }
    }
    return *this;
  }
  // The frame followed by its FCS, low octet first.
  HdlcLine& frameWithFcs(const Bytes& frame) {
    // The FCS comes from the reference CRC, so a mistake in the table-driven fcs16 cannot hide by
    // appearing on both sides. It goes through octets() as well, because a run of 1 bits may cross
    // from the frame into the FCS and has to be stuffed there too.
    const uint16_t fcs = referenceFcs16(frame);
    return octets(frame).octets({uint8_t(fcs & 0xFF), uint8_t(fcs >> 8)});
  }
  Bytes bytes() const {
    // The size is rounded up and the octets start as 0xFF; the loop then only clears the 0 bits.
    // With 12 bits on the line the result has two octets, and the last four bits remain 1.
    Bytes out((_bits.size() + 7) / 8, 0xFF);
    for (size_t i = 0; i < _bits.size(); ++i) {
      if (!_bits[i]) out[i / 8] = uint8_t(out[i / 8] & ~(0x80 >> (i % 8)));
    }
    return out;
  }

 private:
  void put(bool bit) { _bits.push_back(bit); }
  std::vector<bool> _bits;
  // Length of the run of 1 bits that octets() has just written, at most 4 between octets, since
  // the fifth triggers a stuffed 0 and a reset.
  int _ones = 0;
};

// The factor 37 is odd, so the octets run through all 256 values before they repeat (1, 38, 75 and
// so on). A dropped or shifted octet then shows up in the comparison.
Bytes h281SequentialFrame(size_t length) {
  Bytes frame(length);
  for (size_t i = 0; i < length; ++i) frame[i] = uint8_t(i * 37 + 1);
  return frame;
}

// The values come in groups of five for pan, tilt and zoom: two steps in one direction, two in the
// other, then the stop. The second step of a pair has the same direction bits as the first plus a
// timeout octet, so both parse back to the same code: values 1 and 2 both return as 2. The round
// trip keeps axis and direction, not the original value.
TEST(H281Frame, EveryRequestValueBuildsItsFrameAndParsesBackToItsAxis) {
  struct Case {
    int32_t value;
    uint8_t octet9;
    uint8_t octet10;
    // 11 octets are the header, the action and the direction; 12 means that the timeout octet
    // follows.
    size_t length;
    uint8_t kind;         // parsed back
    uint8_t parsedValue;  // parsed back: the step code of the direction, or the stop
  };
  const Case cases[] = {
      {1, 1, 0x80, 11, 1, 2},   {2, 1, 0x80, 12, 1, 2},   {3, 1, 0xC0, 11, 1, 4},   {4, 1, 0xC0, 12, 1, 4},
      {5, 3, 0xC0, 11, 1, 5},   {6, 1, 0x30, 11, 2, 7},   {7, 1, 0x30, 12, 2, 7},   {8, 1, 0x20, 11, 2, 9},
      {9, 1, 0x20, 12, 2, 9},   {10, 3, 0x30, 11, 2, 10}, {11, 1, 0x0C, 11, 3, 12}, {12, 1, 0x0C, 12, 3, 12},
      {13, 1, 0x08, 11, 3, 14}, {14, 1, 0x08, 12, 3, 14}, {15, 3, 0x0C, 11, 3, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value " + std::to_string(c.value));
    Bytes frame;
    ASSERT_TRUE(buildH281(h281Request(c.value, 7), &frame));
    Bytes expected = h281Concat(kH281HeaderCamera, {c.octet9, c.octet10});
    if (c.length == 12) expected.push_back(7);
    EXPECT_EQ(h281Hex(frame), h281Hex(expected));

    H281Message message;
    ASSERT_TRUE(parseH281(frame, &message));
    EXPECT_EQ(message.clientId, 1);
    EXPECT_EQ(message.action, c.kind);
    EXPECT_EQ(message.value, c.parsedValue);
    // Three sources for the timeout: a stop (octet9 is 3) has 0, a frame with the timeout octet
    // returns the 7 that was requested, and a start without that octet gets the default of 10.
    EXPECT_EQ(message.timeout, c.octet9 == 3 ? 0 : (c.length == 12 ? 7 : 10));
    EXPECT_EQ(message.cmeAnswer, H281Message::kCmeNoAnswer);
  }
}

TEST(H281Frame, TimeoutOctetIsCappedAt80AndWrittenWhole) {
  struct Case {
    int32_t timeout;
    uint8_t octet11;
  };
  // 300 must be capped before it is narrowed, since cut to an octet it would be 0x2C instead of
  // 0x50. In the same way -4 must become 0 and not 0xFC. 80 is written as 0x50 although the parser
  // reads only the low four bits of this octet.
  const Case cases[] = {{5, 0x05}, {15, 0x0F}, {80, 0x50}, {100, 0x50}, {300, 0x50}, {0, 0x00}, {-4, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE("timeout " + std::to_string(c.timeout));
    Bytes frame;
    ASSERT_TRUE(buildH281(h281Request(KZNW::FECC_PAN_SECOND_STEP, c.timeout), &frame));
    EXPECT_EQ(h281Hex(frame), h281Hex(h281Concat(kH281HeaderCamera, {0x01, 0xC0, c.octet11})));
  }
}

TEST(H281Frame, ValuesOutsideTheTableAndShortBuffersAreRefused) {
  // 256 and 257 would read as 0 and 1 if the value were cut to an octet.
  for (int32_t value : {0, 16, 24, -1, 256, 257}) {
    SCOPED_TRACE("value " + std::to_string(value));
    KZPLAT::LogCapture logs;
    Bytes frame;
    EXPECT_FALSE(buildH281(h281Request(value), &frame));
    // One refusal must log one warning; the loop below then checks the tag and level of that same
    // line.
    ASSERT_EQ(logs.count("H281FrameUnpacker invalid request"), 1u);
    for (const auto& line : logs.lines()) {
      if (line.text.find("invalid request") != std::string::npos) {
        EXPECT_EQ(line.tag, "ME");
        EXPECT_EQ(line.level, KZPLAT::kLogWarning);
      }
    }
  }
  Bytes frame;
  // A second step needs 12 octets and a stop 11. The exact size is enough and one octet less is
  // refused; for the step this holds even though the first 11 octets would fit, and buildH281
  // checks that none of them is written.
  EXPECT_FALSE(buildH281(h281Request(KZNW::FECC_PAN_SECOND_STEP), &frame, 11));
  EXPECT_TRUE(buildH281(h281Request(KZNW::FECC_PAN_SECOND_STEP), &frame, 12));
  EXPECT_FALSE(buildH281(h281Request(KZNW::FECC_PAN_STOP), &frame, 10));
  EXPECT_TRUE(buildH281(h281Request(KZNW::FECC_PAN_STOP), &frame, 11));

  H281Request cleared = h281Request(KZNW::FECC_ZOOM_STOP, 9);
  cleared.clear();
  EXPECT_EQ(cleared.action, 0);
  EXPECT_EQ(cleared.value, 0);
  EXPECT_EQ(cleared.timeout, 0);
}

TEST(H281Frame, ClientManagementAnswers) {
  struct Case {
    const char* name;
    // Both answer builders share this signature (buffer, capacity, length out), so one loop can
    // test them alike.
    bool (*builder)(uint8_t*, size_t, size_t*);
    Bytes expected;
  };
  const Case cases[] = {
      {"client list", &H281FrameUnpacker::buildClientList, h281Concat(kH281HeaderCme, {0x01, 0x00, 0x01, 0x81})},
      {"extra capabilities", &H281FrameUnpacker::buildExtraCapabilities,
       h281Concat(kH281HeaderCme, {0x02, 0x00, 0x81, 0x00, 0x17, 0xF0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.expected.size();
    // A block of exactly the answer's size must do, and one octet less must be refused with length
    // 0 in place of the preset 99.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
    size_t length = 0;
    ASSERT_TRUE(c.builder(exact.get(), n, &length));
    EXPECT_EQ(h281Hex(Bytes(exact.get(), exact.get() + length)), h281Hex(c.expected));

    std::unique_ptr<uint8_t[]> small(new uint8_t[n - 1]);
    length = 99;
    EXPECT_FALSE(c.builder(small.get(), n - 1, &length));
    EXPECT_EQ(length, 0u);

    // Our own answer is a CME frame that asks for nothing.
    H281Message message;
    EXPECT_FALSE(parseH281(c.expected, &message));
    EXPECT_EQ(message.cmeAnswer, H281Message::kCmeNoAnswer);
  }
}

TEST(H281Frame, ReceivedFramesParseAsTheTableSays) {
  struct Case {
    const char* name;
    Bytes frame;
    // False does not always mean an unusable frame: the two CME questions also return false and
    // are reported through cme instead.
    bool ok;
    // The axis is filled in before the action is checked, so the refused actions 0 and 4 still
    // leave 1 here with a value of 0. A kind other than 0 is thus no sign that the frame was
    // accepted.
    uint8_t kind;
    // The pan bits 01 (octet 0x40) are accepted with value 0, so 0 can also come with a successful
    // parse.
    uint8_t value;
    // For a start only the low four bits of the octet count, and 0 or a missing octet gives 10:
    // 0x35 reads 5, while 0x50 has low bits 0 and reads 10. A continue gives 80 and a stop gives
    // 0, whatever their octet says.
    uint8_t timeout;
    uint32_t cme;
    const char* log;  // warning or information expected, or null
  };
  const uint32_t none = H281Message::kCmeNoAnswer;
  const Case cases[] = {
      {"start pan 11, timeout 0", h281Concat(kH281HeaderCamera, {0x01, 0xC0, 0x00}), true, 1, 4, 10, none, nullptr},
      {"start pan 10, no timeout octet", h281Concat(kH281HeaderCamera, {0x01, 0x80}), true, 1, 2, 10, none, nullptr},
      {"start tilt, timeout low bits", h281Concat(kH281HeaderCamera, {0x01, 0x30, 0x35}), true, 2, 7, 5, none, nullptr},
      {"start zoom, timeout 0x50 reads 10", h281Concat(kH281HeaderCamera, {0x01, 0x08, 0x50}), true, 3, 14, 10, none,
       nullptr},
      {"continue tilt 10", h281Concat(kH281HeaderCamera, {0x02, 0x20, 0x03}), true, 2, 9, 80, none, nullptr},
      {"stop zoom", h281Concat(kH281HeaderCamera, {0x03, 0x0C}), true, 3, 15, 0, none, nullptr},
      {"stop pan 10", h281Concat(kH281HeaderCamera, {0x03, 0x80, 0x09}), true, 1, 5, 0, none, nullptr},
      {"stop tilt", h281Concat(kH281HeaderCamera, {0x03, 0x10}), true, 2, 10, 0, none, nullptr},
      {"pan bits 01", h281Concat(kH281HeaderCamera, {0x01, 0x40}), true, 1, 0, 10, none, nullptr},
      {"pan wins over tilt and zoom", h281Concat(kH281HeaderCamera, {0x01, 0xBC}), true, 1, 2, 10, none, nullptr},
      {"focus bits only", h281Concat(kH281HeaderCamera, {0x01, 0x03}), false, 0, 0, 0, none,
       "H281FrameUnpacker unsupport Action command"},
      {"no direction", h281Concat(kH281HeaderCamera, {0x01, 0x00}), false, 0, 0, 0, none,
       "H281FrameUnpacker unsupport Action command"},
      {"action 4", h281Concat(kH281HeaderCamera, {0x04, 0xC0}), false, 1, 0, 0, none,
       "H281FrameUnpacker unsupport request"},
      {"action 0", h281Concat(kH281HeaderCamera, {0x00, 0xC0}), false, 1, 0, 0, none,
       "H281FrameUnpacker unsupport request"},
      {"CME client list question", h281Concat(kH281HeaderCme, {0x01, 0xFF}), false, 0, 0, 0,
       H281Message::kCmeClientList, "H281FrameUnpacker Received CME Message, Message = 0x1, type = 0xff"},
      {"CME extra capabilities question", h281Concat(kH281HeaderCme, {0x02, 0xFF, 0x00}), false, 0, 0, 0,
       H281Message::kCmeExtraCapabilities, "Received CME Message, Message = 0x2, type = 0xff"},
      {"CME code 1 type 0", h281Concat(kH281HeaderCme, {0x01, 0x00}), false, 0, 0, 0, none,
       "Received CME Message, Message = 0x1, type = 0x0"},
      {"CME code 3 type FF", h281Concat(kH281HeaderCme, {0x03, 0xFF}), false, 0, 0, 0, none, "Received CME Message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KZPLAT::LogCapture logs;
    H281Message message;
    EXPECT_EQ(parseH281(c.frame, &message), c.ok);
    EXPECT_EQ(message.action, c.kind);
    EXPECT_EQ(message.value, c.value);
    EXPECT_EQ(message.timeout, c.timeout);
    EXPECT_EQ(message.cmeAnswer, c.cme);
    // Without an expected text the parser must log nothing at all, so camera frames that are
    // accepted stay silent.
    if (c.log) {
      EXPECT_EQ(logs.count(c.log), 1u);
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

// Starts from one good frame and changes a single octet per case, so the result depends on that
// octet alone.
TEST(H281Frame, HeaderChecks) {
  const Bytes good = h281Concat(kH281HeaderCamera, {0x01, 0xC0, 0x00});
  struct Case {
    const char* name;
    size_t offset;
    uint8_t octet;
    bool ok;
  };
  // The client is read without its top bit: 0x81 counts as 1 and passes, 0x84 counts as 4 and is
  // refused. Octet 1 may be 0x61 as well as 0x71. Source and segmentation may hold other values
  // without effect.
  const Case cases[] = {
      {"octet 0 not 0", 0, 0x01, false},
      {"octet 1 is 0x61", 1, 0x61, true},
      {"octet 1 is 0x62", 1, 0x62, false},
      {"octet 2 not 3", 2, 0x02, false},
      {"destination high", 3, 0x01, false},
      {"destination low", 4, 0x01, false},
      {"source is not read", 5, 0x12, true},
      {"source low", 6, 0x34, true},
      {"client 3 is camera control", 7, 0x03, true},
      {"client 4", 7, 0x04, false},
      {"bit 7 of the client ignored", 7, 0x81, true},
      {"client 0x84", 7, 0x84, false},
      {"segmentation not read", 8, 0x00, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = good;
    frame[c.offset] = c.octet;
    H281Message message;
    EXPECT_EQ(parseH281(frame, &message), c.ok);
    if (c.ok) {
      EXPECT_EQ(message.action, 1);
      EXPECT_EQ(message.value, 4);
    }
  }
  H281Message message;
  // 11 octets are the shortest camera frame, as the timeout may be missing; at 10 the direction
  // octet is gone.
  EXPECT_TRUE(parseH281(Bytes(good.begin(), good.begin() + 11), &message));
  EXPECT_FALSE(parseH281(Bytes(good.begin(), good.begin() + 10), &message));
  EXPECT_FALSE(parseH281(Bytes(), &message));
  EXPECT_FALSE(H281FrameUnpacker::parse(nullptr, 12, &message));
}

TEST(H281Frame, EveryParseStartsFromAFreshMessage) {
  H281Message message;
  ASSERT_FALSE(parseH281(h281Concat(kH281HeaderCme, {0x01, 0xFF}), &message));
  ASSERT_EQ(message.cmeAnswer, H281Message::kCmeClientList);
  // A later frame that is not ours must not answer the earlier question again.
  EXPECT_FALSE(parseH281(Bytes(5, 0), &message));
  EXPECT_EQ(message.cmeAnswer, H281Message::kCmeNoAnswer);

  // This frame leaves value 4 and timeout 5 in the message. The next one has the same direction
  // and timeout octets but the unknown action 9, so leftovers from the first would show in the two
  // checks below.
  ASSERT_TRUE(parseH281(h281Concat(kH281HeaderCamera, {0x01, 0xC0, 0x05}), &message));
  EXPECT_FALSE(parseH281(h281Concat(kH281HeaderCamera, {0x09, 0xC0, 0x05}), &message));
  EXPECT_EQ(message.value, 0);
  EXPECT_EQ(message.timeout, 0);
}

TEST(HdlcFramer, Fcs16IsCrc16X25) {
  const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // 0x906E is the published check value of CRC-16/X-25 for the digits 1 to 9.
  EXPECT_EQ(fcs16(check.data(), check.size()), 0x906E);
  EXPECT_EQ(fcs16(nullptr, 0), 0x0000);

  // The fixed seed gives the same data on each run, so a failing round can be repeated. Lengths
  // run from 0 to 299.
  std::mt19937 rng(281);
  for (int round = 0; round < 200; ++round) {
    Bytes data(rng() % 300);
    for (auto& b : data) b = uint8_t(rng());
    const uint16_t fcs = fcs16(data.data(), data.size());
    ASSERT_EQ(fcs, referenceFcs16(data));
    // A frame followed by its FCS, low octet first, leaves the good residue.
    data.push_back(uint8_t(fcs & 0xFF));
    data.push_back(uint8_t(fcs >> 8));
    // 0xF0B8 is the register before the final complement. fcs16 returns the complemented value, so
    // a good frame with its FCS gives 0x0F47.
    ASSERT_EQ(fcs16(data.data(), data.size()), uint16_t(~0xF0B8));
  }
}

TEST(HdlcFramer, PackedStopFrameMatchesTheWire) {
  Bytes frame;
  ASSERT_TRUE(buildH281(h281Request(KZNW::FECC_PAN_STOP), &frame));
  ASSERT_EQ(h281Hex(frame), "00 71 03 00 00 00 00 01 C0 03 C0 ");
  EXPECT_EQ(fcs16(frame.data(), frame.size()), 0x202D);

  Bytes packed;
  ASSERT_TRUE(packHdlc(frame, &packed));
  // Octets go out least significant bit first, so they look mirrored here: 0x71 becomes 0x8E and
  // 0x03 becomes 0xC0. The FCS 0x202D is sent as 0x2D, then 0x20, which gives B4 04. No run
  // reaches five 1 bits, so nothing is stuffed and the octets stay aligned between three opening
  // and two closing flags.
  EXPECT_EQ(h281Hex(packed), "7E 7E 7E 00 8E C0 00 00 00 00 80 03 C0 03 B4 04 7E 7E ");
  EXPECT_EQ(h281Hex(packed), h281Hex(HdlcLine().flags(3).frameWithFcs(frame).flags(2).bytes()));

  Bytes back;
  ASSERT_TRUE(unpackHdlc(packed, &back));
  EXPECT_EQ(h281Hex(back), h281Hex(frame));

  // Frames that need stuffing: runs of 1 bits longer than five, across octets.
  for (const Bytes& body : {Bytes{0xFF, 0xFF, 0x03}, Bytes{0x7E, 0x7E, 0x7F}, Bytes{0x1F, 0xF8, 0xFF, 0xFF}}) {
    SCOPED_TRACE(h281Hex(body));
    const Bytes stuffed = h281Concat(kH281HeaderCamera, body);
    ASSERT_TRUE(packHdlc(stuffed, &packed));
    // The line keeps whole bits: the final octet with the last flag's tail
    // is not sent.
    Bytes line = HdlcLine().flags(3).frameWithFcs(stuffed).flags(3).bytes();
    // bytes() rounds up to whole octets and the packer leaves out the last one. That removes at
    // most the eight bits of the third flag, so two whole closing flags remain however many bits
    // were stuffed.
    line.pop_back();
    EXPECT_EQ(h281Hex(packed), h281Hex(line));
    ASSERT_TRUE(unpackHdlc(packed, &back));
    EXPECT_EQ(h281Hex(back), h281Hex(stuffed));
  }
}

TEST(HdlcFramer, PackRefusesAnEmptyFrameAndAShortBuffer) {
  uint8_t out[64];
  size_t length = 99;
  const uint8_t octet = 0;
  EXPECT_FALSE(HdlcFramer::pack(&octet, 0, out, sizeof(out), &length));
  EXPECT_EQ(length, 0u);

  // 11 frame octets and 2 of FCS make 104 bits, with nothing to stuff in this frame; six flags add
  // 48, which gives the 152 below.
  const Bytes frame = h281Concat(kH281HeaderCamera, {0x03, 0xC0});
  // 152 bits: 19 octets receive bits, 18 are counted.
  for (size_t capacity : {size_t(18), size_t(0)}) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[capacity + 1]);
    length = 99;
    EXPECT_FALSE(HdlcFramer::pack(frame.data(), frame.size(), exact.get(), capacity, &length));
    EXPECT_EQ(length, 0u);
  }
  // The buffer must hold the uncounted last octet too: a capacity of 19 is needed for a length of
  // 18. Size buffers with packedCapacity, not from a length returned earlier.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[19]);
  EXPECT_TRUE(HdlcFramer::pack(frame.data(), frame.size(), exact.get(), 19, &length));
  EXPECT_EQ(length, 18u);
}

TEST(HdlcFramer, UnpackRejectsMalformedLines) {
  const Bytes frame = h281Concat(kH281HeaderCamera, {0x01, 0xC0, 0x05});
  Bytes badFcs = h281Concat(frame, {0x00, 0x00});
  const uint16_t fcs = referenceFcs16(frame);
  // The two zero octets appended above are only placeholders. The right FCS replaces them with one
  // bit flipped in its low octet, so the FCS is the only thing wrong with this line.
  badFcs[frame.size()] = uint8_t((fcs & 0xFF) ^ 0x01);
  badFcs[frame.size() + 1] = uint8_t(fcs >> 8);

  struct Case {
    const char* name;
    Bytes line;
  };
  // The length cases sit just outside the accepted range of 4 to 262 frame octets: 3 and 263 are
  // refused even with a correct FCS. A 0 followed by seven 1 bits is an abort and spoils the line
  // before the first flag, after the opening flags and inside the frame. In "flag not followed by
  // 0" the padding of bytes() supplies the next bit as 1, which turns the flag into an abort.
  const Case cases[] = {
      {"wrong FCS", HdlcLine().flags(3).octets(badFcs).flags(2).bytes()},
      {"3 octets between flags", HdlcLine().flags(3).octets({0x00, 0x71, 0x03}).flags(2).bytes()},
      {"3-octet frame with its FCS", HdlcLine().flags(3).frameWithFcs({0x00, 0x71, 0x03}).flags(2).bytes()},
      {"263 frame octets", HdlcLine().flags(3).frameWithFcs(h281SequentialFrame(263)).flags(2).bytes()},
      {"shorter than 8 octets", Bytes{0x7E, 0x7E, 0x00, 0x8E, 0xC0, 0x7E, 0x7E}},
      {"no flag, all zero", Bytes(40, 0x00)},
      {"no flag, idle ones", Bytes(40, 0xFF)},
      {"seven 1 bits before the first flag", HdlcLine().bits("01111111").flags(1).frameWithFcs(frame).flags(2).bytes()},
      {"abort after the opening flags", HdlcLine().flags(2).bits("01111111").frameWithFcs(frame).flags(2).bytes()},
      {"only flags", Bytes(40, 0x7E)},
      {"one octet, then a flag", HdlcLine().flags(3).octets({0x12}).flags(2).bytes()},
      {"two octets, then a flag", HdlcLine().flags(3).octets({0xFF, 0xFF}).flags(2).bytes()},
      {"abort inside the frame",
       HdlcLine().flags(3).octets({0x00, 0x71, 0x03, 0x00}).bits("01111111").flags(2).bytes()},
      {"six 1 bits off the octet boundary",
       HdlcLine().flags(3).octets({0x00, 0x71, 0x03, 0x00}).bits("0011111100").flags(2).bytes()},
      // The frame and FCS are whole and right; a stray bit puts the flag
      // off the octet boundary, which makes it an abort.
      {"stray bit before the closing flag", HdlcLine().flags(3).frameWithFcs(frame).bits("0").flags(2).bytes()},
      {"flag not followed by 0", HdlcLine().flags(3).frameWithFcs(frame).bits("0111111").bytes()},
      {"ends before the closing flag", HdlcLine().flags(3).frameWithFcs(frame).bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_FALSE(unpackHdlc(c.line, &out));
  }

  // The frame must also fit the caller's buffer.
  const Bytes line = HdlcLine().flags(3).frameWithFcs(frame).flags(2).bytes();
  Bytes out;
  // Only the frame has to fit, not its FCS: the line carries 14 octets, yet a buffer of 12 is
  // enough and 11 is refused.
  EXPECT_FALSE(unpackHdlc(line, &out, frame.size() - 1));
  EXPECT_TRUE(unpackHdlc(line, &out, frame.size()));
  EXPECT_EQ(h281Hex(out), h281Hex(frame));
}

TEST(HdlcFramer, UnpackAcceptsLinesAroundTheFrame) {
  const Bytes frame = h281Concat(kH281HeaderCamera, {0x01, 0xC0, 0x05});
  struct Case {
    const char* name;
    Bytes frame;
    Bytes line;
  };
  // One flag on each side is enough, and what follows the closing flag is ignored. The three extra
  // bits in "101" move the flags off the octet boundaries, so the unframer has to search bit by
  // bit. Unlike the abort cases above, the idle run here starts with the line and has no 0 in
  // front of it.
  const Case cases[] = {
      {"one opening and one closing flag", frame,
       HdlcLine().flags(1).frameWithFcs(frame).flags(1).bits("1111").bytes()},
      {"idle ones before the first flag", frame,
       HdlcLine().bits("1111111111111").flags(2).frameWithFcs(frame).flags(1).bytes()},
      {"flag off the byte boundary", frame, HdlcLine().bits("101").flags(3).frameWithFcs(frame).flags(2).bytes()},
      {"bytes after the closing flag", frame,
       h281Concat(HdlcLine().flags(3).frameWithFcs(frame).flags(1).bytes(), {1, 2, 3})},
      {"4-octet frame", Bytes{1, 2, 3, 4}, HdlcLine().flags(3).frameWithFcs({1, 2, 3, 4}).flags(2).bytes()},
      {"262-octet frame", h281SequentialFrame(262),
       HdlcLine().flags(3).frameWithFcs(h281SequentialFrame(262)).flags(2).bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    ASSERT_TRUE(unpackHdlc(c.line, &out));
    EXPECT_EQ(h281Hex(out), h281Hex(c.frame));
  }
}

TEST(HdlcFramer, RandomFramesSurvivePackAndUnpack) {
  std::mt19937 rng(1624);
  // Octets rich in 1 bits and flag patterns make the stuffing work hardest.
  const uint8_t hard[] = {0xFF, 0x7E, 0x7F, 0xFE, 0x3F, 0xFC, 0x1F, 0xF8, 0x00};
  for (int round = 0; round < 400; ++round) {
    // Sizes run from 1 to kMaxFrameLength, so some frames are too short to be received.
    Bytes frame(1 + rng() % HdlcFramer::kMaxFrameLength);
    const bool hardOctets = round % 2 == 0;
    for (auto& b : frame) b = hardOctets ? hard[rng() % sizeof(hard)] : uint8_t(rng());
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(frame.size()) + " octets");

    Bytes packed;
    ASSERT_TRUE(packHdlc(frame, &packed));
    Bytes back;
    // The two directions differ in their limits: pack takes any of these short frames, while
    // unpack refuses what is below kMinFrameLength.
    if (frame.size() < HdlcFramer::kMinFrameLength) {
      EXPECT_FALSE(unpackHdlc(packed, &back));
      continue;
    }
    ASSERT_TRUE(unpackHdlc(packed, &back));
    ASSERT_EQ(back, frame);

    // Any single flipped bit inside the stuffed frame is caught.
    Bytes damaged = packed;
    // Bits 0 to 23 are the three opening flags, and the last 24 bits are left out as well, so the
    // flip never lands in a flag, where the frame could still be readable. For a packed length of
    // 18 octets the range is bits 24 to 119. The shortest frame that gets here has 4 octets and
    // packs to at least 11, so the modulus is not 0.
    const size_t bit = 24 + rng() % (packed.size() * 8 - 48);
    // Packed octets hold their first bit at the top, so bit 0 is the mask 0x80.
    damaged[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
    EXPECT_FALSE(unpackHdlc(damaged, &back));
  }
}

}  // namespace
