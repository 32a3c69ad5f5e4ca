/*
 * Checks how the processor and the platform settings decide which video capabilities a machine
 * gets. A fake probe supplies the processor name piece, flag bits, processor count and tick rate,
 * while the settings supply the system type, device model and product line. The CapabilityDetect
 * constructor already reads the system type, so the tests store the settings before they create
 * the detector. The last test uses the real probe and compares it with what the kernel reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kzplat/src/LogCapture.h"
#include "service/src/capability/CapabilityDetect.h"
#include "service/tests/CapabilityTestSupport.h"

namespace KZSERVICE {
namespace {

using captest::FakeCapabilityProbe;
using captest::settings;

// ArchitectureCodes shows that 0x8000 alone gives the highest code, 259. Without it, 0x200 gives
// 258, which is what kSse42Flags reaches.
constexpr int kAvx2Flags = 0x8000 | 0x200 | 0x100 | 0x80 | 0x10;
constexpr int kSse42Flags = 0x200 | 0x10;

class CapabilityDetectTest : public captest::CapabilityTest {};

// Characters other than digits and points are skipped, even after the point, so 2.x5 reads as 2.5.
// A point needs digits on both sides, and a second point makes the whole text count as 0.
TEST_F(CapabilityDetectTest, ParseGHz) {
  struct Case {
    const char* text;
    float ghz;
  } cases[] = {
      {"3.60GHz", 3.6f},
      {"CPU @ 3.60GHz", 3.6f},
      {"i7-4790 @ 3.60GHz", 747903.6f},  // every digit before the point joins the integer part
      {"3.6.0GHz", 0.0f},
      {".60GHz", 0.0f},
      {"3.", 0.0f},
      {"4GHz", 4.0f},
      {"", 0.0f},
      {"GHz", 0.0f},
      {"2.x5", 2.5f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(CapabilityDetect::parseGHz(c.text), c.ghz) << c.text;
  }
  // Digit-rich texts stay finite and non-negative.
  const float many = CapabilityDetect::parseGHz("99999999999999999999999999999.999999999999GHz");
  // The integer part has more digits than a 64-bit integer can hold. The bound is loose, so the
  // value may be limited on the way but must not become infinite or wrap to something small.
  EXPECT_TRUE(std::isfinite(many));
  EXPECT_GT(many, 1e18f);
}

// The level comes from MHz times processors, with limits that depend on the flags: 14400 is level
// 0 with kAvx2Flags but level 1 with kSse42Flags. The limits are exclusive, so exactly 12000 falls
// to level 2 and exactly 4000 to level 3.
TEST_F(CapabilityDetectTest, FrequencyAndLevel) {
  struct Case {
    const char* piece;
    int processors;
    int flags;
    uint64_t ticksPer100Ms;
    uint32_t mhz;
    int level;
  } cases[] = {
      {"3.60GHz", 4, kSse42Flags, 0, 3600, 1},    // 14400: not above 18000, above 12000
      {"3.60GHz", 4, kAvx2Flags, 0, 3600, 0},     // 14400 above 14000
      {"3.00GHz", 4, kSse42Flags, 0, 3000, 2},    // exactly 12000
      {"1.00GHz", 4, kAvx2Flags, 0, 1000, 3},     // exactly 4000
      {"3.6.0GHz", 8, kAvx2Flags, 0, 0, 3},       // two points: 0 MHz
      {"Processor", 2, kSse42Flags, 250000000, 2500, 2},  // measured over 100 ms: 5000
      {"99999999999999GHz", 64, kAvx2Flags, 0, 4294967295u, 0},  // saturates, no overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    FakeCapabilityProbe probe;
    probe.namePiece = c.piece;
    probe.processors = c.processors;
    probe.flags = c.flags;
    probe.ticksPer100Ms = c.ticksPer100Ms;
    CapabilityDetect detect(probe);
    const int sleepsBefore = probe.sleeps;
    EXPECT_EQ(detect.getCpuFrequencyMHz(), c.mhz);
    // One sleep means one measurement: 250000000 ticks in 100 ms make 2500 MHz. The text 3.6.0GHz
    // yields 0 MHz without a measurement. Sleeps during construction are not counted.
    EXPECT_EQ(probe.sleeps - sleepsBefore, c.ticksPer100Ms != 0 ? 1 : 0);
    EXPECT_EQ(detect.getCpuLevel(), c.level);
  }
}

// The highest recognised bit decides, whatever lower ones accompany it, so 0x1 with 0x80, 0x200
// and 0x8000 gives 259.
TEST_F(CapabilityDetectTest, ArchitectureCodes) {
  struct Case {
    int flags;
    int code;
  } cases[] = {
      {0, CapabilityDetect::kCpuArchUnknown}, {0x1, 256},      {0x40000000, 256}, {0x20000000, 256},
      {0x40 | 0x80, 257},                     {0x100, 257},    {0x10 | 0x200, 258}, {0x8000, 259},
      {0x1 | 0x80 | 0x200 | 0x8000, 259},     {0x4, CapabilityDetect::kCpuArchUnknown},
  };
  for (const Case& c : cases) {
    FakeCapabilityProbe probe;
    probe.flags = c.flags;
    CapabilityDetect detect(probe);
    // Created after the detector, so only messages of the getCpuArch call are seen. The warning
    // must appear for the unknown code and for no other.
    KZPLAT::LogCapture log;
    EXPECT_EQ(detect.getCpuArch(), c.code) << c.flags;
    EXPECT_EQ(log.contains("CRM: Software265Decoder get unknown cpu arch"), c.code == CapabilityDetect::kCpuArchUnknown);
  }
}

std::string groupsOf(const CapabilityDetect& detect, int32_t stream, int32_t codec) {
  return groupsToString(detect.getCapabilities().at(stream).at(codec).encGroups);
}

// For type 14 the product line decides as well: RoomSystemModelB gets 2160p60, the other room
// 1080p30. In each row the first people group equals the people encode maximum.
TEST_F(CapabilityDetectTest, SystemTypes) {
  // Rows below keep pointers into this string through c_str(), so it must outlive them unchanged.
  const std::string fullHdGroups = "{1080P, 30.00fps},{360P, 30.00fps},{180P, 30.00fps}";
  const std::string contentGroups = "{1080P, 30.00fps},{720P, 30.00fps}";
  struct Case {
    int systemType;
    const char* deviceModel;
    const char* productLine;
    const char* peopleGroups;
    VideoCapability peopleEnc;
    VideoCapability contentEnc;
    VideoCapability contentDec;
  } cases[] = {
      {1, "iPad3,4", "", "{180P, 15.00fps}", {320, 180, 15}, {1280, 720, 5}, {1280, 720, 5}},
      {8, "Pixel", "", fullHdGroups.c_str(), {1920, 1080, 30}, {1920, 1080, 30}, {1920, 1080, 30}},
      {3, "", "", "{720P, 15.00fps},{360P, 15.00fps},{180P, 15.00fps}", {1280, 720, 15}, {1920, 1080, 30},
       {1920, 1080, 30}},
      {10, "", "", fullHdGroups.c_str(), {1920, 1080, 30}, {1920, 1080, 15}, {1920, 1080, 30}},
      {12, "", "", "{1080P, 30.00fps},{720P, 30.00fps},{360P, 30.00fps},{180P, 30.00fps}", {1920, 1080, 30},
       {1920, 1080, 30}, {1920, 1080, 30}},
      {13, "", "", "{2160P, 60.00fps},{360P, 60.00fps},{180P, 60.00fps}", {3840, 2160, 60}, {1920, 1080, 30},
       {1920, 1080, 30}},
      {14, "", "RoomSystemModelB", "{2160P, 60.00fps},{360P, 60.00fps},{180P, 60.00fps}", {3840, 2160, 60},
       {1920, 1080, 30}, {1920, 1080, 30}},
      {14, "", "OtherRoom", fullHdGroups.c_str(), {1920, 1080, 30}, {1920, 1080, 30}, {1920, 1080, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.systemType) + " " + c.deviceModel + c.productLine);
    // All three keys are written for each row, even with empty text, because the loop does not
    // reset the settings and a product line from an earlier row could change the result.
    settings().set(SettingsKey::KEY_SYS_TYPE, c.systemType);
    settings().set(SettingsKey::KEY_DEVICE_MODEL, c.deviceModel);
    settings().set(SettingsKey::AndroidRoomSystemProductLine, c.productLine);
    FakeCapabilityProbe probe;
    CapabilityDetect detect(probe);
    const CapabilityTable& table = detect.getCapabilities();
    EXPECT_EQ(groupsOf(detect, kStreamPeople, kCodecH264), c.peopleGroups);
    EXPECT_TRUE(table.at(kStreamPeople).at(kCodecH264).maxEncCap.equals(c.peopleEnc));
    // People decoding has the same maximum as people encoding in these rows, so one column serves
    // both.
    EXPECT_TRUE(table.at(kStreamPeople).at(kCodecH264).maxDecCap.equals(c.peopleEnc));
    EXPECT_TRUE(table.at(kStreamContent).at(kCodecH264).maxEncCap.equals(c.contentEnc));
    EXPECT_TRUE(table.at(kStreamContent).at(kCodecH264).maxDecCap.equals(c.contentDec));
    // The groups are the same even for type 10, whose content encode maximum is 15 fps while its
    // groups say 30.
    if (c.systemType != 1) {
      EXPECT_EQ(groupsOf(detect, kStreamContent, kCodecH264), contentGroups);
    }
  }
}

// For type 10 the product 12800 appears with both flag sets, yet only the AVX2 row gets H.265.
// Decoding can be offered without encoding: types 2 and 5 have a decode maximum but no groups.
TEST_F(CapabilityDetectTest, H265ByPlatformAndProcessor) {
  struct Case {
    int systemType;
    const char* productLine;
    const char* piece;  // with 4 processors
    int flags;
    const char* groups;
    VideoCapability enc;
    VideoCapability dec;
  } cases[] = {
      // 3.20 GHz x 4 = 12800: level 1 with AVX2.
      {10, "", "3.20GHz", kAvx2Flags, "{720P, 30.00fps},{360P, 30.00fps},{180P, 30.00fps}", {1280, 720, 30},
       {1280, 720, 30}},
      {10, "", "3.20GHz", kSse42Flags, "", {}, {}},
      {14, "RoomSystemModelB", "0.50GHz", kSse42Flags, "{180P, 30.00fps}", {320, 180, 30}, {3840, 2160, 30}},
      {14, "OtherRoom", "3.60GHz", kAvx2Flags, "", {}, {1920, 1080, 30}},
      {5, "", "3.60GHz", kAvx2Flags, "", {}, {320, 180, 30}},
      {2, "", "3.60GHz", kAvx2Flags, "", {}, {1920, 1080, 30}},
      {13, "", "3.60GHz", kAvx2Flags, "{1080P, 30.00fps},{360P, 30.00fps},{180P, 30.00fps}", {1920, 1080, 30},
       {1920, 1080, 30}},
      {3, "", "3.60GHz", kAvx2Flags, "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.systemType) + " " + c.piece);
    settings().set(SettingsKey::KEY_SYS_TYPE, c.systemType);
    settings().set(SettingsKey::AndroidRoomSystemProductLine, c.productLine);
    FakeCapabilityProbe probe;
    probe.namePiece = c.piece;
    probe.flags = c.flags;
    CapabilityDetect detect(probe);
    const CodecCapabilityEntry& people265 = detect.getCapabilities().at(kStreamPeople).at(kCodecH265);
    EXPECT_EQ(groupsToString(people265.encGroups), c.groups);
    EXPECT_TRUE(people265.maxEncCap.equals(c.enc)) << people265.maxEncCap.toString();
    EXPECT_TRUE(people265.maxDecCap.equals(c.dec)) << people265.maxDecCap.toString();
    EXPECT_TRUE(detect.getCapabilities().at(kStreamContent).at(kCodecH265).maxDecCap.isEmpty());
  }
}

TEST_F(CapabilityDetectTest, UnsupportedSystemTypeLeavesTheTableEmpty) {
  settings().set(SettingsKey::KEY_SYS_TYPE, 4);
  FakeCapabilityProbe probe;
#ifdef NDEBUG
  // With NDEBUG the assertion is only logged and construction goes on. The capture must exist
  // before the detector, whose constructor writes both messages.
  KZPLAT::LogCapture log;
  CapabilityDetect detect(probe);
  EXPECT_TRUE(log.contains("CRM: not supported systype 4"));
  EXPECT_TRUE(log.contains("assert at file"));
  for (const auto& stream : detect.getCapabilities()) {
    for (const auto& entry : stream.second) {
      EXPECT_TRUE(entry.second.maxEncCap.isEmpty() && entry.second.encGroups.empty());
    }
  }
#else
  // EXPECT_DEATH runs the constructor in a child process, so its abort does not end the test
  // program.
  EXPECT_DEATH(CapabilityDetect detect(probe), "");
#endif
}

// The probe of this machine against what the kernel reports.
TEST_F(CapabilityDetectTest, SystemProbeMatchesProcCpuinfo) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::string modelName;
  std::set<std::string> flags;
  while (std::getline(cpuinfo, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    // The file repeats these keys for each logical processor; the first one found is kept.
    if (key == "model name" && modelName.empty()) modelName = value;
    if (key == "flags" && flags.empty()) {
      std::istringstream words(value);
      for (std::string word; words >> word;) flags.insert(word);
    }
  }
  // A missing file also ends here, since the loop then reads nothing.
  if (flags.empty()) GTEST_SKIP() << "no x86 flags in /proc/cpuinfo";

  // Later checks overwrite earlier ones, so the newest set wins. The kernel lists SSE3 as pni.
  int expected = CapabilityDetect::kCpuArchUnknown;
  if (flags.count("mmx") || flags.count("sse") || flags.count("sse2") || flags.count("pni")) expected = 256;
  if (flags.count("ssse3") || flags.count("sse4_1")) expected = 257;
  if (flags.count("sse4_2")) expected = 258;
  if (flags.count("avx2")) expected = 259;
  CapabilityProbe& probe = systemCapabilityProbe();
  CapabilityDetect detect(probe);
  EXPECT_EQ(detect.getCpuArch(), expected);

  // The kernel shows the processor name string, trimmed, except where a
  // hypervisor makes it show a name of its own (as "AMD EPYC" for a name
  // string of 34 characters): only a model name long enough to reach the
  // third piece can hold it.
  const std::string piece = CapabilityParser::trim(probe.cpuNamePiece(), " ");
  EXPECT_LE(piece.size(), 16u);
  // Two pieces of 16 characters cover the first 32, so only a longer name has text in the third. A
  // piece that is blank after trimming is found in any name and passes.
  if (modelName.size() > 32) {
    EXPECT_NE(modelName.find(piece), std::string::npos) << "piece '" << piece << "' model '" << modelName << "'";
  }
  EXPECT_GE(probe.logicalProcessorCount(), 1);
  EXPECT_GT(detect.getCpuFrequencyMHz(), 0u);
}

}  // namespace
}  // namespace KZSERVICE
