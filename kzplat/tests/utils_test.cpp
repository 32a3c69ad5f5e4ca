/*
 * Checks the text helpers and the step timer against fixed expected values, with the system's
 * base64 command as an outside reference for the encoder. The Base64 tests share a byte generator:
 * encoded output is compared with the command's, then decoded again, also into buffers too small
 * for it. The number, hex and split tests are mostly tables of input and expected result. The
 * timer test runs on a manual clock, so its durations are exact.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/ElapsedTimeProbe.h"
#include "kzplat/src/Utils.h"

namespace {

// Multiplying by 37, an odd number, makes 256 successive bytes all differ (11, 48, 85, ...), so a
// lost or swapped byte shows in a comparison.
std::vector<uint8_t> utilsTestBytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  return bytes;
}

// What coreutils writes for the bytes with 72-character lines.
std::string utilsTestCoreutilsBase64(const std::vector<uint8_t>& bytes) {
  // A writable array, because mkstemp puts the real name in place of the X's.
  char path[] = "/tmp/kzplat_b64_XXXXXX";
  const int fd = mkstemp(path);
  // Failures come back as text without a final line feed, which the caller's assertion rejects and
  // prints for every non-empty input.
  if (fd < 0) return "<mkstemp failed>";
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    unlink(path);
    return "<write failed>";
  }
  close(fd);
  const std::string command = std::string("base64 -w 72 ") + path;
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[512];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, got);
    // pclose waits for the command to end, so the file is removed only after it has been read.
    pclose(pipe);
  }
  unlink(path);
  return out;
}

}  // namespace

// The final line feed goes, except that a multiple of 54 bytes keeps the one
// that ends its last full line; every other character matches coreutils.
TEST(Base64, EncodeMatchesCoreutilsAndRoundTrips) {
  // Up to 200 bytes covers every padding case and the line ends at 54, 108 and 162 bytes.
  for (size_t n = 0; n <= 200; ++n) {
    SCOPED_TRACE("length " + std::to_string(n));
    const std::vector<uint8_t> bytes = utilsTestBytes(n);
    std::string expected = utilsTestCoreutilsBase64(bytes);
    // Also guards the pop_back below, which must not run on an empty string.
    ASSERT_TRUE(n == 0 || (!expected.empty() && expected.back() == '\n')) << expected;
    // 54 bytes fill one line of 72 characters and keep its line feed, 73 in all; 55 bytes give 72
    // + 1 + 4 characters once the last line feed is dropped.
    if (n % 54 != 0) expected.pop_back();
    const std::string text = KZPLAT::base64Encode(bytes.data(), bytes.size());
    EXPECT_EQ(text, expected);

    // Eight bytes more than needed, so the returned length has to come from the text and not from
    // the buffer size.
    std::vector<uint8_t> decoded(n + 8, 0xEE);
    ASSERT_EQ(KZPLAT::base64Decode(text, decoded.data(), decoded.size()), n);
    EXPECT_EQ(std::vector<uint8_t>(decoded.begin(), decoded.begin() + n), bytes);
  }
}

TEST(Base64, EncodeShapes) {
  EXPECT_EQ(KZPLAT::base64Encode(nullptr, 5), "");
  EXPECT_EQ(KZPLAT::base64Encode("abc", 0), "");
  EXPECT_EQ(KZPLAT::base64Encode("abc", 3), "YWJj");
  EXPECT_EQ(KZPLAT::base64Encode("ab", 2), "YWI=");
  // 32 bytes make 11 groups of four characters, the last one padded. Below, 60 bytes make 80
  // characters plus one line feed after the 72nd.
  EXPECT_EQ(KZPLAT::base64Encode(utilsTestBytes(32).data(), 32).size(), 44u);
  const std::string sixty = KZPLAT::base64Encode(utilsTestBytes(60).data(), 60);
  ASSERT_EQ(sixty.size(), 81u);
  EXPECT_EQ(sixty[72], '\n');
}

TEST(Base64, DecodeSkipsForeignCharacters) {
  char out[16] = {};
  // Without the foreign characters this is QUJD, a complete group, so the padding after it adds
  // nothing.
  EXPECT_EQ(KZPLAT::base64Decode("Q U\r\nJ*D==\n", out, sizeof(out)), 3u);
  EXPECT_EQ(std::string(out, 3), "ABC");
  EXPECT_EQ(KZPLAT::base64Decode("", out, sizeof(out)), 0u);
  EXPECT_EQ(KZPLAT::base64Decode("====\n\n", out, sizeof(out)), 0u);
}

// A buffer shorter than the text gets the leading bytes of the decoding and
// nothing past its end, whichever way the decoding is done.
TEST(Base64, DecodeIntoShortBufferStopsAtItsEnd) {
  const std::vector<uint8_t> digest = utilsTestBytes(32);
  const std::string text = KZPLAT::base64Encode(digest.data(), digest.size());
  ASSERT_EQ(text.size(), 44u);

  uint8_t sixteen[16];
  ASSERT_EQ(KZPLAT::base64Decode(text, sixteen, sizeof(sixteen)), 16u);
  EXPECT_EQ(std::vector<uint8_t>(sixteen, sixteen + 16),
            std::vector<uint8_t>(digest.begin(), digest.begin() + 16));

  // "QQ" and "QUI" leave a partial byte pending; texts with junk are longer
  // than their decoding.
  for (const std::string& t : {text, std::string("QQ"), std::string("QUI"), std::string("QU==\nJD*")}) {
    // Decoding yields at most three bytes for four characters, so this buffer holds the whole
    // result and serves as the reference for the shorter ones.
    std::vector<uint8_t> full(t.size() + 1);
    const size_t total = KZPLAT::base64Decode(t, full.data(), full.size());
    for (size_t len = 0; len <= t.size() + 1; ++len) {
      SCOPED_TRACE(t + " into " + std::to_string(len));
      // The eight bytes past len are guards: a write beyond the stated size changes their 0xA5.
      std::vector<uint8_t> buffer(len + 8, 0xA5);
      const size_t got = KZPLAT::base64Decode(t, buffer.data(), len);
      EXPECT_EQ(got, std::min(total, len));
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, full.begin()));
      for (size_t i = len; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "byte " << i;
    }
  }
}

TEST(Utils, StringToInt) {
  // Values out of range stop at the nearest limit. "1:" is 1 * 10 + 10 = 20; in "--1" the first
  // minus is the sign and the second counts as -3, so -(-3 * 10 + 1) = 29.
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"007", 7},
      {"", 0},
      {"-", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", INT32_MAX},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999999", INT32_MAX},
      {"-99999999999999999999999999", INT32_MIN},
      // No validation: every character counts as its code minus '0'.
      {"1:", 20},
      {"--1", 29},
  };
  for (const auto& c : cases) EXPECT_EQ(KZPLAT::stringToInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(Utils, NumberTexts) {
  EXPECT_EQ(KZPLAT::intToString(0), "0");
  EXPECT_EQ(KZPLAT::intToString(-42), "-42");
  // The smallest value has no positive counterpart in its type, so negating it first would
  // overflow.
  EXPECT_EQ(KZPLAT::intToString(INT32_MIN), "-2147483648");
  EXPECT_EQ(KZPLAT::int64ToString(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(KZPLAT::int64ToString(INT64_MAX), "9223372036854775807");

  EXPECT_EQ(KZPLAT::toString(int32_t(-42)), "-42");
  EXPECT_EQ(KZPLAT::toString(int32_t(0)), "0");
  EXPECT_EQ(KZPLAT::toString(int32_t(1234567)), "1234567");
  EXPECT_EQ(KZPLAT::toString(uint64_t(UINT64_MAX)), "18446744073709551615");
  // Six significant digits without trailing zeros; 1234567 needs a seventh and so turns to
  // exponent form.
  const struct {
    double value;
    const char* text;
  } doubles[] = {{0.5, "0.5"}, {1.0, "1"}, {1.5, "1.5"}, {-2.25, "-2.25"},
                 {1.0 / 3, "0.333333"}, {1234567.0, "1.23457e+06"}, {0.0001, "0.0001"}};
  for (const auto& d : doubles) EXPECT_EQ(KZPLAT::toString(d.value), d.text);
}

TEST(Utils, HexDumpAndBytes) {
  const uint8_t bytes[] = {0x01, 0xAB, 0x00, 0xFF};
  EXPECT_EQ(KZPLAT::hexDump(bytes, 2), "01 AB ");
  EXPECT_EQ(KZPLAT::hexDump(bytes, 4), "01 AB 00 FF ");
  EXPECT_EQ(KZPLAT::hexDump(bytes, 0), "");
  EXPECT_EQ(KZPLAT::hexDump(nullptr, 4), "NULL");

  // The explicit length keeps the zero byte, at which a plain C string would end.
  const std::string text("a\0\xff", 3);
  EXPECT_EQ(KZPLAT::stringToBytes(text), (std::vector<uint8_t>{'a', 0x00, 0xFF}));
}

TEST(Utils, SplitString) {
  using Parts = std::vector<std::string>;
  // Each character of delimiters separates on its own. Trimming takes spaces at the ends of a part
  // but leaves tabs and inner spaces, and an empty text gives one empty part or none, depending on
  // keepEmpty.
  const struct {
    const char* text;
    const char* delimiters;
    bool trim;
    bool keepEmpty;
    Parts parts;
  } cases[] = {
      {"a, b,,c", ",", true, false, {"a", "b", "c"}},
      {"a, b,,c", ",", true, true, {"a", "b", "", "c"}},
      {"a, b,,c", ",", false, true, {"a", " b", "", "c"}},
      {"", ",", false, false, {}},
      {"", ",", false, true, {""}},
      {",x,", ",", false, true, {"", "x", ""}},
      {",x,", ",", false, false, {"x"}},
      {"  ,  y z  ", ",", true, true, {"", "y z"}},
      {"\tq ", ",", true, true, {"\tq"}},
      {"k=v;a b", "=; ", false, false, {"k", "v", "a", "b"}},
      {"abc", "", false, false, {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KZPLAT::splitString(c.text, c.delimiters, c.trim, c.keepEmpty), c.parts)
        << '"' << c.text << "\" trim " << c.trim << " keepEmpty " << c.keepEmpty;
  }
}

TEST(ElapsedTimeProbe, ReportsStepsInWholeMilliseconds) {
  // Declared before the probe, so that the probe takes all its times from this clock.
  KZPLAT::ManualClock clock;
  KZPLAT::ElapsedTimeProbe probe("open");
  EXPECT_EQ(probe.report(), "[open]\t");
  clock.advanceUs(3200);
  probe.step("init");
  clock.advanceUs(12900);
  probe.step("start");
  // The total is cut to milliseconds once, from 16100 microseconds; adding the reported steps, 3 +
  // 12, would give 15.
  EXPECT_EQ(probe.elapsedMs(), 16u);
  EXPECT_EQ(probe.report(), "[open]\t\"init\"-->3ms\t\"start\"-->12ms\t");

  // A step in the same microsecond takes the previous one's place.
  probe.step("again");
  EXPECT_EQ(probe.report(), "[open]\t\"init\"-->3ms\t\"again\"-->0ms\t");
}
