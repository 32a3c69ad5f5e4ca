// Framing of the external stream service's messages: the wire bytes both
// ways, reassembly over arbitrary reads, the receive bound, and agreement
// with an independent Python implementation of the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Utils.h"
#include "kzplat/tests/TestSupport.h"
#include "service/src/exstream/MessageAssembler.h"

namespace KZSERVICE {
namespace {

using ExsBytes = std::vector<uint8_t>;

// Builds a frame by hand, without the encoder's checks, so tests can also make bad ones. The
// header is type, reserved byte and the body length with the high byte first: 300 bytes give 0x01,
// 0x2C. The length leaves out the four header bytes and has 16 bits, so a body must stay below
// 65536 bytes.
ExsBytes exsFrameOf(uint8_t type, uint8_t reserved, const std::string& body) {
  ExsBytes frame = {type, reserved, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size() & 0xFF)};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// Drops the line feeds that base64Encode puts in, leaving the body as one line.
std::string exsBase64Plain(const std::string& text) {
  std::string out = KZPLAT::base64Encode(text.data(), text.size());
  std::string plain;
  for (char c : out) {
    if (c != '\n') plain += c;
  }
  return plain;
}

// size goes in as the buffer's capacity and comes out as the frame's length. A refused message
// gives an empty vector, so callers check for that before they index into the result.
ExsBytes exsEncode(const KZPLAT::GenericMap& message, uint32_t capacity = 512) {
  ExsBytes buffer(capacity);
  uint32_t size = capacity;
  if (!MessageAssembler::encodeMessage(message, buffer.data(), size)) return {};
  buffer.resize(size);
  return buffer;
}

// The text length steers the frame length; with a one-digit type the JSON is textLength + 17
// bytes.
KZPLAT::GenericMap exsMessageWithText(int type, size_t textLength) {
  KZPLAT::GenericMap message;
  message.setInteger("type", type);
  message.setString("s", std::string(textLength, 'a'));
  return message;
}

const ExsBytes exsHeartbeatFrame = {0x08, 0x00, 0x00, 0x10, 0x65, 0x79, 0x4A, 0x30, 0x65, 0x58,
                              0x42, 0x6C, 0x49, 0x6A, 0x6F, 0x34, 0x66, 0x51, 0x3D, 0x3D};

// {"type":8} is 10 bytes, which Base64 turns into 16 characters. The length field is therefore 16
// and the frame 20 bytes long.
TEST(ExstreamFramingTest, HeartbeatTravelsAsTheDocumentedBytesBothWays) {
  KZPLAT::GenericMap heartbeat;
  heartbeat.setInteger("type", 8);
  EXPECT_EQ(exsEncode(heartbeat), exsHeartbeatFrame);

  MessageAssembler assembler;
  std::vector<KZPLAT::GenericMap> out;
  ASSERT_EQ(assembler.assemble(exsHeartbeatFrame.data(), static_cast<uint32_t>(exsHeartbeatFrame.size()), out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 1u);
  EXPECT_EQ(out[0].getInteger("type"), 8);
  // No bytes left over means the frame was consumed whole.
  EXPECT_EQ(assembler.heldBytes(), 0u);
}

TEST(ExstreamFramingTest, BodyBreaksLinesAfterSeventyTwoCharacters) {
  // {"s":"…","type":1} is 17 bytes around the text.
  const ExsBytes oneLine = exsEncode(exsMessageWithText(1, 53 - 17));
  // 53 bytes are 17 groups of three and one padded group: 18 * 4 = 72 characters, with no line
  // feed after them.
  ASSERT_EQ(oneLine.size(), 4u + 72u);
  EXPECT_EQ((oneLine[2] << 8) | oneLine[3], 72);
  EXPECT_EQ(std::count(oneLine.begin(), oneLine.end(), '\n'), 0);

  // 54 bytes are 18 whole groups and also give 72 characters, but now a line feed follows,
  // although no more text comes after it. The length field counts it, hence 73.
  const ExsBytes twoLines = exsEncode(exsMessageWithText(1, 54 - 17));
  ASSERT_EQ(twoLines.size(), 4u + 73u);
  EXPECT_EQ((twoLines[2] << 8) | twoLines[3], 73);
  EXPECT_EQ(std::count(twoLines.begin(), twoLines.end(), '\n'), 1);
  EXPECT_EQ(twoLines[4 + 72], '\n');
}

TEST(ExstreamFramingTest, OutgoingFrameOverCapacityIsRefusedUntouched) {
  const KZPLAT::GenericMap message = exsMessageWithText(4, 100);
  const ExsBytes whole = exsEncode(message, 4096);
  ASSERT_FALSE(whole.empty());
  // One byte short of the need, and filled with a marker so that even a partly written header
  // would show.
  ExsBytes buffer(whole.size() - 1, 0xEE);
  uint32_t size = static_cast<uint32_t>(buffer.size());
  EXPECT_FALSE(MessageAssembler::encodeMessage(message, buffer.data(), size));
  // On refusal size keeps the capacity, so the return value is what tells the caller that there is
  // no frame.
  EXPECT_EQ(size, buffer.size());
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xEE), static_cast<long>(buffer.size()));
  // Exactly the frame's length fits.
  buffer.assign(whole.size(), 0);
  size = static_cast<uint32_t>(buffer.size());
  EXPECT_TRUE(MessageAssembler::encodeMessage(message, buffer.data(), size));
  EXPECT_EQ(buffer, whole);
}

TEST(ExstreamFramingTest, FramesArriveWhateverTheReadsCutThem) {
  ExsBytes stream;
  for (int type : {8, 12, 6}) {
    const ExsBytes frame = exsEncode(exsMessageWithText(type, 60 + type));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // Reads of 1 and 3 bytes cut through the four-byte header itself, 7 cuts through bodies, and
  // 1000 exceeds the whole stream, so all three frames arrive in one call.
  for (uint32_t chunk : {1u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(chunk);
    MessageAssembler assembler;
    std::vector<KZPLAT::GenericMap> out;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk, stream.size() - at));
      // An incomplete frame is not an error: the result is 0 and the bytes are held for the next
      // call. Finished messages are appended to out, which therefore collects over the whole loop.
      ASSERT_EQ(assembler.assemble(stream.data() + at, n, out), 0);
    }
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].getInteger("type"), 8);
    EXPECT_EQ(out[1].getInteger("type"), 12);
    EXPECT_EQ(out[2].getInteger("type"), 6);
    EXPECT_EQ(out[2].getString("s"), std::string(66, 'a'));
    EXPECT_EQ(assembler.heldBytes(), 0u);
  }
}

TEST(ExstreamFramingTest, HoldsAtMostCapacityAndKeepsHeldBytesOnOverflow) {
  // One frame of exactly 2048 bytes.
  std::string json = "{\"s\":\"\"}";
  std::string body;
  // Lengthens the text until header and body reach the capacity. With a line feed after each 72
  // characters, n = 1504 makes the JSON 1512 bytes, that is 28 lines of 54, and the body 28 * 73 =
  // 2044 bytes. With the header that is exactly 2048.
  for (size_t n = 0;; ++n) {
    json = "{\"s\":\"" + std::string(n, 'b') + "\"}";
    body = KZPLAT::base64Encode(json.data(), json.size());
    if (body.size() + 4 >= MessageAssembler::kCapacity) break;
  }
  while (body.size() + 4 < MessageAssembler::kCapacity) body += '\n';  // padding the decoder skips
  body.resize(MessageAssembler::kCapacity - 4);
  const ExsBytes frame = exsFrameOf(5, 0, body);
  ASSERT_EQ(frame.size(), MessageAssembler::kCapacity);

  KZPLAT::LogCapture log;
  MessageAssembler assembler;
  std::vector<KZPLAT::GenericMap> out;
  ASSERT_EQ(assembler.assemble(frame.data(), 2046, out), 0);
  // 2046 held bytes and 3 new ones make 2049. The call takes none of the three, so the same
  // position can be read again with a smaller count.
  EXPECT_EQ(assembler.assemble(frame.data() + 2046, 3, out), -1);  // one byte too many
  EXPECT_TRUE(log.contains("MessageAssembler: message exceed max length 2048"));
  EXPECT_EQ(assembler.heldBytes(), 2046u);
  // Filling up to exactly 2048 is allowed, and the held bytes are still good enough to complete
  // the frame.
  ASSERT_EQ(assembler.assemble(frame.data() + 2046, 2, out), 0);
  ASSERT_EQ(out.size(), 1u);
  // The JSON has no type member; the 5 comes from the header.
  EXPECT_EQ(out[0].getInteger("type"), 5);
  EXPECT_TRUE(out[0].hasKey("s"));
}

TEST(ExstreamFramingTest, ReceivedFramesDecodeByTheseRules) {
  // The JSON says type 3 while the frames below carry other types in their headers, so the
  // delivered type shows which of the two wins. The 80-character name makes the Base64 longer than
  // one line.
  const std::string json = "{\"type\":3,\"name\":\"" + std::string(80, 'n') + "\"}";
  const std::string lines = KZPLAT::base64Encode(json.data(), json.size());
  ASSERT_NE(lines.find('\n'), std::string::npos);
  std::string elsewhere = exsBase64Plain(json);
  // Puts breaks at places where the encoder would not, one of them with a carriage return, to show
  // that the decoder skips them anywhere.
  elsewhere.insert(5, "\n");
  elsewhere.insert(30, "\r\n");
  // Two kinds of damage are told apart. A body that decodes to no bytes fails with -2 and delivers
  // nothing, while a body that decodes but is not valid JSON succeeds and delivers a message
  // holding just the header's type.
  struct Case {
    const char* what;
    ExsBytes frame;
    int32_t result;
    int64_t type;         // of the delivered message
    bool hasName;         // the JSON's members arrived
  } cases[] = {
      {"line feeds every 72", exsFrameOf(6, 0, lines), 0, 6, true},
      {"no line feeds", exsFrameOf(6, 0, exsBase64Plain(json)), 0, 6, true},
      {"line feeds elsewhere", exsFrameOf(6, 0, elsewhere), 0, 6, true},
      {"reserved byte ignored", exsFrameOf(6, 0x7F, lines), 0, 6, true},
      {"header type replaces the JSON's", exsFrameOf(200, 0, lines), 0, 200, true},
      {"invalid JSON keeps only the type", exsFrameOf(9, 0, exsBase64Plain("{\"type\":3,")), 0, 9, false},
      {"length 0", exsFrameOf(8, 0, ""), -2, 0, false},
      {"no Base64 in the body", exsFrameOf(8, 0, "\n\n!!"), -2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new assembler for each case, so no held bytes carry over from the one before.
    MessageAssembler assembler;
    std::vector<KZPLAT::GenericMap> out;
    EXPECT_EQ(assembler.assemble(c.frame.data(), static_cast<uint32_t>(c.frame.size()), out), c.result);
    EXPECT_EQ(assembler.heldBytes(), 0u);  // a failed frame is consumed too
    if (c.result != 0) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].getInteger("type"), c.type);
    EXPECT_EQ(out[0].hasKey("name"), c.hasName);
    if (c.hasName) {
      EXPECT_EQ(out[0].getString("name"), std::string(80, 'n'));
    } else {
      EXPECT_EQ(out[0].size(), 1u);
    }
  }
}

// The result speaks for the whole read, not for each frame: here it is -2 although two heartbeats
// were delivered. A caller has to handle the messages in out even when the result is not 0.
TEST(ExstreamFramingTest, BadFrameAmongGoodOnesFailsTheReadButDeliversTheOthers) {
  ExsBytes stream = exsHeartbeatFrame;
  const ExsBytes empty = exsFrameOf(8, 0, "");
  stream.insert(stream.end(), empty.begin(), empty.end());
  stream.insert(stream.end(), exsHeartbeatFrame.begin(), exsHeartbeatFrame.end());
  MessageAssembler assembler;
  std::vector<KZPLAT::GenericMap> out;
  EXPECT_EQ(assembler.assemble(stream.data(), static_cast<uint32_t>(stream.size()), out), -2);
  EXPECT_EQ(out.size(), 2u);
}

// An independent implementation of the frame: Python's struct, base64 and
// json. It encodes a table of messages its own way (no line feeds) and
// decodes the frames we encode.
const char* const exstreamPythonPeer = R"PY(
import base64, json, struct, sys
mode = sys.argv[1]
if mode == "encode":
    for line in sys.stdin.read().splitlines():
        msg = json.loads(line)
        body = base64.b64encode(json.dumps(msg).encode())
        sys.stdout.write((struct.pack(">BBH", msg["type"], 0, len(body)) + body).hex() + "\n")
else:
    data = bytes.fromhex(sys.stdin.read().strip())
    while data:
        t, _, n = struct.unpack(">BBH", data[:4])
        body = data[4:4 + n]
        msg = json.loads(base64.b64decode(body.replace(b"\n", b"")))
        assert msg["type"] == t, (msg, t)
        sys.stdout.write(json.dumps(msg, sort_keys=True) + "\n")
        data = data[4 + n:]
)PY";

TEST(ExstreamFramingTest, AgreesWithAnIndependentPythonFrame) {
  KZPLAT::test::TempDir dir("exsframe");
  ASSERT_TRUE(dir.ok());
  const std::string script = dir.file("peer.py");
  {
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(exstreamPythonPeer, f);
    fclose(f);
  }
  // Messages whose frames range over one line, several lines and the
  // longest stream list answer.
  std::vector<KZPLAT::GenericMap> table;
  {
    KZPLAT::GenericMap m;
    m.setInteger("type", 10);
    m.setString("clientVersion", "1.0.7");
    table.push_back(m);
    table.push_back(exsMessageWithText(6, 200));
    KZPLAT::GenericMap list;
    list.setInteger("type", 4);
    std::vector<KZPLAT::GenericMap> streams(3);
    for (KZPLAT::GenericMap& s : streams) {
      // The largest unsigned 32-bit value, to show that it passes through both sides without
      // turning negative.
      s.setInteger("ssrc", 4294967295LL);
      s.setInteger("width", 1920);
      s.setInteger("height", 1080);
      s.setInteger("bitrate", 4000000);
      s.setDecimal("framerate", 29.97);
    }
    list.setObjectArray("streams", streams);
    list.setBoolean("arbitraryResolution", false);
    table.push_back(list);
  }

  // Ours → Python.
  std::string hex;
  std::string expected;
  for (const KZPLAT::GenericMap& m : table) {
    // Uses the default capacity of 512 bytes; a message that outgrows it comes back empty and
    // stops the test at the next line.
    const ExsBytes frame = exsEncode(m);
    ASSERT_FALSE(frame.empty());
    // All frames go into one hex string without separators, so the Python side has to find each
    // frame's end from its length field.
    for (uint8_t b : frame) {
      char two[3];
      snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
  }
  const std::string dataFile = dir.file("ours.hex");
  {
    FILE* f = fopen(dataFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(hex.c_str(), f);
    fclose(f);
  }
  std::string decoded;
  // The error output is merged in, so a Python traceback or failed assertion ends up in decoded
  // and is printed with the failure.
  ASSERT_EQ(KZPLAT::test::runCommand("/usr/bin/python3 " + script + " decode < " + dataFile + " 2>&1", &decoded), 0)
      << decoded;
  // Our JSON is also passed through Python's loads and dumps with sorted keys. Both texts then
  // have the same key order, spacing and number format, and a plain string comparison is enough.
  const std::string check = "/usr/bin/python3 -c 'import json,sys; [print(json.dumps(json.loads(l), sort_keys=True)) "
                            "for l in sys.stdin.read().splitlines()]' < ";
  const std::string jsonFile = dir.file("ours.json");
  {
    FILE* f = fopen(jsonFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (const KZPLAT::GenericMap& m : table) fprintf(f, "%s\n", KZPLAT::genericMapToJson(m).c_str());
    fclose(f);
  }
  EXPECT_EQ(decoded, KZPLAT::test::commandOutput(check + jsonFile));

  // Python → ours.
  std::string frames;
  // The peer encodes the same messages from ours.json and prints one frame per line in hex.
  ASSERT_EQ(KZPLAT::test::runCommand("/usr/bin/python3 " + script + " encode < " + jsonFile + " 2>&1", &frames), 0)
      << frames;
  MessageAssembler assembler;
  std::vector<KZPLAT::GenericMap> out;
  for (const std::string& line : KZPLAT::splitString(frames, "\n", false, false)) {
    ExsBytes frame;
    // Turns each pair of hex digits back into a byte: "08" becomes 8.
    for (size_t i = 0; i + 1 < line.size(); i += 2) frame.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    // One assembler takes all frames in turn, and out keeps their order, which the comparison by
    // index below depends on.
    ASSERT_EQ(assembler.assemble(frame.data(), static_cast<uint32_t>(frame.size()), out), 0);
  }
  ASSERT_EQ(out.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    // Through our own JSON reading on both sides: it keeps decimals at
    // float precision.
    EXPECT_EQ(KZPLAT::genericMapToJson(out[i]),
              KZPLAT::genericMapToJson(KZPLAT::jsonToGenericMap(KZPLAT::genericMapToJson(table[i]))))
        << i;
  }
}

}  // namespace
}  // namespace KZSERVICE
