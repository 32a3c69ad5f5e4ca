/*
 * Checks how text settings lower the built-in video capabilities. A parser first takes over
 * changed texts in updateSettings, then parse reads them and adjusts in place the two capture
 * maxima and the capability table it is given. Afterwards the resulting H.264 encode sizes have
 * gone to the capture setter passed to the constructor. An unusable text generally gives way to
 * the last valid one of the same key, and without one the built-in value stays. The last test
 * covers the setter that passes a size to the engine's capture sinks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "service/src/capability/CapabilityParser.h"
#include "service/tests/CapabilityTestSupport.h"

namespace KZSERVICE {
namespace {

using captest::settings;

// The built-in capabilities of a system type 10 machine.
CapabilityTable builtInTable() {
  // H.265 for content gets no values here; a later case uses this to show that a setting cannot
  // add a capability.
  CapabilityTable table = clearCapabilityTable();
  CodecCapabilityEntry& people = table[kStreamPeople][kCodecH264];
  people.maxEncCap = people.maxDecCap = VideoCapability(1920, 1080, 30);
  people.encGroups = {{1920, 1080, 30}, {640, 360, 30}, {320, 180, 30}};
  CodecCapabilityEntry& people265 = table[kStreamPeople][kCodecH265];
  people265.maxEncCap = people265.maxDecCap = VideoCapability(1280, 720, 30);
  people265.encGroups = {{1280, 720, 30}, {640, 360, 30}, {320, 180, 30}};
  CodecCapabilityEntry& content = table[kStreamContent][kCodecH264];
  content.maxEncCap = VideoCapability(1920, 1080, 15);
  content.maxDecCap = VideoCapability(1920, 1080, 30);
  content.encGroups = {{1920, 1080, 30}, {1280, 720, 30}};
  return table;
}

// Holds the values that parse changes in place. They start at the built-in ones, with both
// captures at 2160p60, so each run needs a new ParseResult to be independent of the one before.
struct ParseResult {
  VideoCapability peopleCapture{3840, 2160, 60};
  VideoCapability contentCapture{3840, 2160, 60};
  CapabilityTable table = builtInTable();

  // The table's operator[] is not const, so this method is not either, and the check functions
  // take a non-const ParseResult.
  const CodecCapabilityEntry& entry(int32_t stream, int32_t codec) { return table[stream][codec]; }
};

class CapabilityParserTest : public captest::CapabilityTest {
 protected:
  void SetUp() override {
    captest::CapabilityTest::SetUp();
    // The tables tell which cells of resolution and frame rate are offered, so they are created
    // before a parser runs.
    BandwidthTableSet::createInstance();
  }

  // The order matters: updateSettings brings the stored texts into the parser, and parse works on
  // what the parser then holds.
  ParseResult parseWith(CapabilityParser& parser) {
    ParseResult result;
    parser.updateSettings();
    parser.parse(result.peopleCapture, result.contentCapture, result.table);
    return result;
  }
};

std::string capText(const VideoCapability& cap) { return cap.toString(); }

// Each case sets some keys, parses once and inspects the result and the log. In the calls of
// entry, 1 is people and 2 is content, and 264 and 265 name the codec.
TEST_F(CapabilityParserTest, SettingsLowerTheBuiltInCapabilities) {
  using Settings = std::vector<std::pair<const char*, const char*>>;
  struct Case {
    const char* name;
    Settings values;
    std::function<void(ParseResult&, const KZPLAT::LogCapture&)> check;
  } cases[] = {
      {"absent keys change nothing",
       {},
       [](ParseResult& r, const KZPLAT::LogCapture& log) {
         EXPECT_EQ(capText(r.entry(1, 264).maxEncCap), "{1920x1080, 30.00fps}");
         EXPECT_EQ(r.entry(1, 264).encGroups.size(), 3u);
         EXPECT_EQ(capText(r.peopleCapture), "{3840x2160, 60.00fps}");
         EXPECT_TRUE(log.contains("CRM: pvtxResolution: is invalid, use default"));
         EXPECT_TRUE(log.contains("CRM: cvtxEncoderGroups265V2: is invalid, use default"));
       }},
      {"resolution and frame rate lower the encode maximum, and the groups follow",
       {{"pvtxResolution", "1280_720"}, {"pvtxFrameRate", "30"}},
       [](ParseResult& r, const KZPLAT::LogCapture& log) {
         EXPECT_EQ(capText(r.entry(1, 264).maxEncCap), "{1280x720, 30.00fps}");
         // Only the first built-in group exceeds the new maximum, so 1080p becomes 720p and the
         // other two stay as they are.
         EXPECT_EQ(groupsToString(r.entry(1, 264).encGroups), "{720P, 30.00fps},{360P, 30.00fps},{180P, 30.00fps}");
         EXPECT_TRUE(log.contains("CRM: sessionType 0 groupcap {1920x1080, 30.00fps} -> {1280x720, 30.00fps} (maxcap)"));
       }},
      {"a larger setting never raises",
       {{"pvtxResolution", "3840_2160"}, {"pvtxFrameRate", "60"}, {"cvrxResolution", "3840_2160"}},
       [](ParseResult& r, const KZPLAT::LogCapture&) {
         EXPECT_EQ(capText(r.entry(1, 264).maxEncCap), "{1920x1080, 30.00fps}");
         EXPECT_EQ(capText(r.entry(2, 264).maxDecCap), "{1920x1080, 30.00fps}");
       }},
      {"a resolution off the axis is invalid",
       {{"pvtxResolution", "1280_721"}, {"pvtxFrameRate", "30"}},
       [](ParseResult& r, const KZPLAT::LogCapture& log) {
         EXPECT_EQ(capText(r.entry(1, 264).maxEncCap), "{1920x1080, 30.00fps}");
         EXPECT_TRUE(log.contains("CRM: pvtxResolution:1280_721 is invalid, use default"));
       }},
      {"a group's invalid frame rate takes the frame-rate key",
       {{"pvtxEncoderGroups", "1280_720_25"}, {"pvtxFrameRate", "15"}},
       [](ParseResult& r, const KZPLAT::LogCapture&) {
         // The axis has no 25 fps, so the group takes 15 from pvtxFrameRate. As the first group it
         // also sets the encode maximum.
         EXPECT_EQ(groupsToString(r.entry(1, 264).encGroups), "{720P, 15.00fps}");
         EXPECT_EQ(capText(r.entry(1, 264).maxEncCap), "{1280x720, 15.00fps}");
       }},
      {"and 30 when that key is invalid too",
       {{"pvtxEncoderGroups", " 1280_720_25 , 640_360 "}, {"pvtxFrameRate", "abc"}},
       [](ParseResult& r, const KZPLAT::LogCapture&) {
         // Spaces around the pieces are trimmed. The second group names no frame rate at all and
         // gets 30 in the same way as the first.
         EXPECT_EQ(groupsToString(r.entry(1, 264).encGroups), "{720P, 30.00fps},{360P, 30.00fps}");
       }},
      {"frame rates near, above 45 and above 25",
       {{"pvrxResolution", "1280_720"}, {"pvrxFrameRate", "29.95"},
        {"maxResolutionPvtxCapture", "1920_1080"}, {"maxFrameRatePvtxCapture", "50"},
        {"maxResolutionCvtxCapture", "1920_1080"}, {"maxFrameRateCvtxCapture", "27"}},
       [](ParseResult& r, const KZPLAT::LogCapture& log) {
         // The text 29.95 is close enough to count as 30. For the captures, 50 lies above 45 and
         // becomes 60, and 27 lies above 25 and becomes 30.
         EXPECT_EQ(capText(r.entry(1, 264).maxDecCap), "{1280x720, 30.00fps}");
         EXPECT_EQ(capText(r.peopleCapture), "{1920x1080, 60.00fps}");
         EXPECT_EQ(capText(r.contentCapture), "{1920x1080, 30.00fps}");
         EXPECT_TRUE(log.contains("CRM: maxFrameRatePvtxCapture:50 is invalid, use 60"));
         EXPECT_TRUE(log.contains("CRM: maxFrameRateCvtxCapture:27 is invalid, use 30"));
       }},
      {"a frame rate of 20 without an earlier valid text keeps the built-in value",
       {{"pvtxResolution", "1280_720"}, {"pvtxFrameRate", "20"}},
       [](ParseResult& r, const KZPLAT::LogCapture& log) {
         // The resolution 1280_720 is valid, but without a usable frame rate it is not applied
         // either, so the maximum stays at 1080p.
         EXPECT_EQ(capText(r.entry(1, 264).maxEncCap), "{1920x1080, 30.00fps}");
         EXPECT_TRUE(log.contains("CRM: pvtxFrameRate:20 is invalid, use default"));
       }},
      {"a cell without bandwidth steps down to the next offered one",
       {{"pvtxResolution", "1920_1080"}, {"pvtxFrameRate", "7.5"}},
       [](ParseResult& r, const KZPLAT::LogCapture&) {
         // 1080p at 7.5 fps has no bandwidth. The next offered cell has a smaller resolution but a
         // higher frame rate, 720p at 30.
         EXPECT_EQ(capText(r.entry(1, 264).maxEncCap), "{1280x720, 30.00fps}");
       }},
      {"groups whose first is not smaller leave the built-in list",
       {{"pvtxEncoderGroups", "1920_1080_30,320_180_15"}},
       [](ParseResult& r, const KZPLAT::LogCapture&) {
         // The first group equals the built-in maximum of 1080p30 and so lowers nothing. The whole
         // list is then dropped, including its 180p group at 15 fps.
         EXPECT_EQ(groupsToString(r.entry(1, 264).encGroups), "{1080P, 30.00fps},{360P, 30.00fps},{180P, 30.00fps}");
       }},
      {"a trailing comma makes the list invalid",
       {{"pvtxEncoderGroups", "640_360_30,"}},
       [](ParseResult& r, const KZPLAT::LogCapture& log) {
         // The comma leaves an empty last piece, and one bad piece rejects the whole list, not
         // just itself.
         EXPECT_EQ(r.entry(1, 264).encGroups.size(), 3u);
         EXPECT_TRUE(log.contains("CRM: pvtxEncoderGroups:640_360_30, is invalid, use default"));
       }},
      {"a group without any offered format is left out",
       {{"pvtxEncoderGroups", "160_90_30"}, {"pvtxEncoderGroups265V2", "160_90,640_360_15"}},
       [](ParseResult& r, const KZPLAT::LogCapture&) {
         EXPECT_EQ(capText(r.entry(1, 264).maxEncCap), "{1920x1080, 30.00fps}");
         // Leaving out 160_90_30 empties the H.264 list, so the built-in groups stay. The H.265
         // list still has its second group, which moves to the front and sets the maximum.
         EXPECT_EQ(r.entry(1, 264).encGroups.size(), 3u);
         EXPECT_EQ(groupsToString(r.entry(1, 265).encGroups), "{360P, 15.00fps}");
         EXPECT_EQ(capText(r.entry(1, 265).maxEncCap), "{640x360, 15.00fps}");
       }},
      {"content keeps two groups, the second at most 720p15",
       {{"cvtxEncoderGroups", "1280_720_30,1920_1080_15,1280_720_5"}},
       [](ParseResult& r, const KZPLAT::LogCapture&) {
         // The result does not follow the order of the text: 1080p15 is listed second but comes
         // first, and 720p is second with its 30 fps cut to 15.
         EXPECT_EQ(groupsToString(r.entry(2, 264).encGroups), "{1080P, 15.00fps},{720P, 15.00fps}");
         EXPECT_EQ(capText(r.entry(2, 264).maxEncCap), "{1920x1080, 15.00fps}");
       }},
      {"the capture maximum lowers both people codecs",
       {{"maxResolutionPvtxCapture", "640_360"}, {"maxFrameRatePvtxCapture", "30"}},
       [](ParseResult& r, const KZPLAT::LogCapture&) {
         EXPECT_EQ(capText(r.entry(1, 264).maxEncCap), "{640x360, 30.00fps}");
         EXPECT_EQ(capText(r.entry(1, 265).maxEncCap), "{640x360, 30.00fps}");
         // The 720p group is lowered to 360p beside the 360p group already there; equal groups are
         // not merged.
         EXPECT_EQ(groupsToString(r.entry(1, 265).encGroups), "{360P, 30.00fps},{360P, 30.00fps},{180P, 30.00fps}");
         // A capture limit concerns what is sent, so the decode maximum is untouched.
         EXPECT_EQ(capText(r.entry(1, 264).maxDecCap), "{1920x1080, 30.00fps}");
       }},
      {"H.265 keys reach the H.265 entries only",
       {{"pvrxResolution265V2", "640_360"}, {"pvrxFrameRate265V2", "15"}, {"cvtxResolution265V2", "1280_720"},
        {"cvtxFrameRate265V2", "5"}},
       [](ParseResult& r, const KZPLAT::LogCapture&) {
         EXPECT_EQ(capText(r.entry(1, 265).maxDecCap), "{640x360, 15.00fps}");
         EXPECT_EQ(capText(r.entry(1, 264).maxDecCap), "{1920x1080, 30.00fps}");
         EXPECT_TRUE(r.entry(2, 265).maxEncCap.isEmpty());  // nothing to lower
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, not for each case, so the reset and the new tables are
    // repeated here to keep the settings of one case out of the next.
    captest::resetCapabilityWorld();
    BandwidthTableSet::createInstance();
    for (const auto& value : c.values) settings().set(value.first, value.second);
    captest::CaptureSizeRecorder recorder;
    CapabilityParser parser(recorder.setter());
    // Must be created before parseWith, as the messages checked by the cases are written during
    // parsing.
    KZPLAT::LogCapture log;
    ParseResult result = parseWith(parser);
    c.check(result, log);
    // ASSERT stops here on a wrong count, because the lines below index both elements. People are
    // reported first, as source 0, then content as source 2, both with the lowered H.264 maximum.
    ASSERT_EQ(recorder.sizes.size(), 2u);
    EXPECT_EQ(recorder.sizes[0].source, 0);
    EXPECT_EQ(recorder.sizes[0].width, result.entry(1, 264).maxEncCap.width);
    EXPECT_EQ(recorder.sizes[0].height, result.entry(1, 264).maxEncCap.height);
    EXPECT_EQ(recorder.sizes[1].source, 2);
    EXPECT_EQ(recorder.sizes[1].width, result.entry(2, 264).maxEncCap.width);
  }
}

TEST_F(CapabilityParserTest, ChangesAreSeenOnceAndInvalidTextsFallBackToTheLastValidOne) {
  CapabilityParser parser(nullptr);
  settings().set(SettingsKey::pvtxResolution, "1280_720");
  settings().set(SettingsKey::pvtxFrameRate, "15");
  KZPLAT::LogCapture log;
  EXPECT_TRUE(parser.updateSettings());
  // The old text is empty before the first update. The 16 spaces and the 14 letters of the key
  // fill 30 columns.
  EXPECT_TRUE(log.contains("CRM: " + std::string(16, ' ') + "pvtxResolution:  -> 1280_720"));
  // Nothing was set since the last call, so there is no change to report.
  EXPECT_FALSE(parser.updateSettings());
  EXPECT_EQ(capText(parser.parseCapability(0, "pvtxResolution", "pvtxFrameRate")), "{1280x720, 15.00fps}");

  settings().set(SettingsKey::pvtxResolution, "bogus");
  settings().set(SettingsKey::pvtxFrameRate, "12");
  // A changed text counts as a change even when it is invalid; validity is judged in parsing.
  EXPECT_TRUE(parser.updateSettings());
  // Each key falls back on its own: "bogus" gives way to 1280_720 and 12 to 15, so the result is
  // the same as before.
  EXPECT_EQ(capText(parser.parseCapability(0, "pvtxResolution", "pvtxFrameRate")), "{1280x720, 15.00fps}");
  EXPECT_TRUE(log.contains("CRM: pvtxResolution:bogus is invalid, use last 1280_720"));
  EXPECT_TRUE(log.contains("CRM: pvtxFrameRate:12 is invalid, use last 15"));

  settings().set(SettingsKey::pvtxEncoderGroups, "640_360_30");
  parser.updateSettings();
  EXPECT_EQ(groupsToString(parser.parseEncoderGroups(0, "pvtxEncoderGroups", "pvtxFrameRate")), "{360P, 30.00fps}");
  settings().set(SettingsKey::pvtxEncoderGroups, "640_360_30,junk");
  parser.updateSettings();
  // Dropping only the junk piece would give the same group, so the log line below is what shows
  // that the whole earlier text was used.
  EXPECT_EQ(groupsToString(parser.parseEncoderGroups(0, "pvtxEncoderGroups", "pvtxFrameRate")), "{360P, 30.00fps}");
  EXPECT_TRUE(log.contains("CRM: pvtxEncoderGroups:640_360_30,junk is invalid, use last 640_360_30"));
}

// Each text goes through both parsers. They return an index on their axis, or -1 when the text
// does not fit, so 1280_720 is resolution 3 and no frame rate, while 29.95 is frame rate 4 and no
// resolution.
TEST_F(CapabilityParserTest, TextPieces) {
  struct Case {
    const char* text;
    int resolution;
    int frameRate;
  } cases[] = {
      {"1280_720", 3, -1}, {" 3840 _ 2160 ", 5, -1}, {"1280_721", -1, -1}, {"1280x720", -1, -1},
      {"1280_720_1", -1, -1}, {"_720", -1, -1},     {"29.95", -1, 4},      {"7.5", -1, 2},
      {"3.7", -1, 0},        {"50", -1, -1},        {"30fps", -1, -1},     {"", -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CapabilityParser::parseResolution(c.text), c.resolution) << c.text;
    EXPECT_EQ(CapabilityParser::parseFrameRate(c.text), c.frameRate) << c.text;
  }
  int r = 0;
  int f = 0;
  EXPECT_TRUE(CapabilityParser::parseEncoderGroup("1920_1080_60", r, f));
  EXPECT_EQ(r, 4);
  EXPECT_EQ(f, 5);
  EXPECT_TRUE(CapabilityParser::parseEncoderGroup("1920_1080_25", r, f));
  // A group with an unusable frame rate still parses and reports -1 for it, which lets the caller
  // put in the rate from the frame-rate key. A fourth part, as in the next check, makes the group
  // fail.
  EXPECT_EQ(f, -1);
  EXPECT_FALSE(CapabilityParser::parseEncoderGroup("1920_1080_30_1", r, f));
  // Empty pieces are kept, and that is how a trailing comma can be noticed in a group list.
  EXPECT_EQ(CapabilityParser::split("a, b,,c,", ",", true, true),
            (std::vector<std::string>{"a", "b", "", "c", ""}));
  EXPECT_EQ(CapabilityParser::split("", ",", true, true), (std::vector<std::string>{""}));
  EXPECT_EQ(CapabilityParser::trim("\t x \n", " \t\n"), "x");
}

// Calls parseEncoderGroups directly, so the built-in maximum of 1080p15 plays no part and the
// first group keeps 30 fps. The limit on the second group already applies here: 1080p15 becomes
// 720p15.
TEST_F(CapabilityParserTest, ContentGroupsBeforeClamping) {
  settings().set(SettingsKey::cvtxEncoderGroups, "1920_1080_30,1920_1080_15");
  CapabilityParser parser(nullptr);
  parser.updateSettings();
  EXPECT_EQ(groupsToString(parser.parseEncoderGroups(1, "cvtxEncoderGroups", "cvtxFrameRate")),
            "{1080P, 30.00fps},{720P, 15.00fps}");
}

TEST_F(CapabilityParserTest, EngineCaptureSinkTakesTheSize) {
  setEngineCaptureSize(2, 1280, 720);
  // Starts at 0 so that a sink that writes nothing fails the checks.
  uint32_t width = 0;
  uint32_t height = 0;
  KZME::getVideoCaptureSink(0, 2)->getDefaultRequestSize(width, height);
  EXPECT_EQ(width, 1280u);
  EXPECT_EQ(height, 720u);
  // Equal arguments must return the same sink, otherwise a size set through one call would be lost
  // to the next. A different first argument gives a separate sink, and the pair 2 and 0 gives
  // none.
  EXPECT_EQ(KZME::getVideoCaptureSink(0, 2), KZME::getVideoCaptureSink(0, 2));
  EXPECT_NE(KZME::getVideoCaptureSink(1, 2), KZME::getVideoCaptureSink(0, 2));
  EXPECT_EQ(KZME::getVideoCaptureSink(2, 0), nullptr);
}

}  // namespace
}  // namespace KZSERVICE
