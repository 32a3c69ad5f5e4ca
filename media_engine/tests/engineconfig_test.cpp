/*
 * Exercises the engine configuration object, the small lookup functions next to it, and the shared
 * and RTCP work queues. Much of it turns on two layers of settings: values stored through plain
 * setters, called the service's, and a console block filled from JSON text, with the getters
 * deciding which layer shows. The JSON is merged into the block, so the table-driven tests reset
 * the block before a row to keep rows apart. Tests mostly build their own EngineConfig; those that
 * touch the process-wide instances bring them back with a reset or just make sure they exist. The
 * thread tests check start, stop and restart, and read shared results after a posted task has been
 * waited for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Thread.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/RtcpWorkQueue.h"

using KZME::ConsoleAudioSettings;
using KZME::EngineConfig;

TEST(EngineConfig, ConsoleSettingsFromJson) {
  EngineConfig config;
  // Each step applies its text to the state the previous steps left.
  const struct {
    const char* json;
    int32_t aecMode;
    int32_t enableANS;
    const char* audioEQ;
  } steps[] = {
      {"", -1, -1, ""},
      {R"({"AECMode":2})", 2, -1, ""},
      {R"({"enableANS":1})", 2, 1, ""},                                       // others stay
      {R"({"AECMode":"3","enableANS":2.5,"audioEQ":7})", 2, 1, ""},           // other types: unchanged
      {R"({"AECMode":10000000000,"enableANS":-2147483648})", 2, INT32_MIN, ""},  // beyond 32 bits: unchanged
      {R"({"audioEQ":"eq-bands"})", 2, INT32_MIN, "eq-bands"},
      {"not json at all", 2, INT32_MIN, "eq-bands"},
      {"", -1, -1, ""},  // an empty text resets the block
  };
  for (const auto& step : steps) {
    config.setAudioEnhancementConfig(step.json);
    // The getter hands back a copy, and the three fields are compared after each text. A rejected
    // value must leave the earlier one standing: 10000000000 does not fit in 32 bits, so AECMode
    // is still 2 from the second step.
    const ConsoleAudioSettings console = config.getConsoleAudioSettings();
    EXPECT_EQ(console.AECMode, step.aecMode) << step.json;
    EXPECT_EQ(console.enableANS, step.enableANS) << step.json;
    EXPECT_EQ(console.audioEQ, step.audioEQ) << step.json;
  }
  // The last step reset the block, so these are its unset values. The delay uses -101 because -1
  // is a usable delay: the delay table further down accepts -50 and -100.
  const ConsoleAudioSettings reset = config.getConsoleAudioSettings();
  EXPECT_EQ(reset.initDelay, -101);
  EXPECT_EQ(reset.thresWeight, -1);
  EXPECT_TRUE(reset.exConfigData.empty());

  // Every integer key lands in its own setting.
  config.setAudioEnhancementConfig(
      R"({"enableDigitalAGC":1,"micfixedgainvalue":2,"enableAnalogAGC":3,"ArrayProcessMode":4,)"
      R"("ArrayProcessParam":5,"enableEchoSuppress":6,"echoSuppressLevel":7,"enableNoiseControl":8,)"
      R"("noiseSuppressLevel":9,"enableDRC":10,"enableHowlingDetect":11,"streamAlignment":12,)"
      R"("enableTimestamp":13,"enableLongEchoLength":14,"enableES_DT_RCA":15,"enableES_DT_HDMI":16,)"
      R"("enableAEDumper":17,"enableDiagClockDrift":18,"enableDiagReverb":19,"enableDiagInitDelay":20,)"
      R"("initDelay":21,"lowUsedBand":22,"highUsedBand":23,"FBDelayMode":24,"BeamformingMethod":25,)"
      R"("dereverbMode":26,"enableSpeechRecognition":27,"drivenByMic":28,"enabledDcRemove":29,)"
      R"("spkHistoryLen":30,"initDelayOption":31,"forthDelay":32,"backDelay":33,)"
      R"("resetAEByMicSpkQueueStatus":34,"hitCountThreshold":35,"thresWeight":36,"exConfigData":"x"})");
  const ConsoleAudioSettings all = config.getConsoleAudioSettings();
  // The order here must follow the order of the keys in the JSON above, since the check relies on
  // the position. Key number n carries the value n, so initDelay, the 21st, holds 21 and sits at
  // index 20. Two keys stored in each other's setting would show up as two mismatches.
  const int32_t got[] = {all.enableDigitalAGC,  all.micfixedgainvalue,  all.enableAnalogAGC,
                         all.ArrayProcessMode,  all.ArrayProcessParam,  all.enableEchoSuppress,
                         all.echoSuppressLevel, all.enableNoiseControl, all.noiseSuppressLevel,
                         all.enableDRC,         all.enableHowlingDetect, all.streamAlignment,
                         all.enableTimestamp,   all.enableLongEchoLength, all.enableES_DT_RCA,
                         all.enableES_DT_HDMI,  all.enableAEDumper,     all.enableDiagClockDrift,
                         all.enableDiagReverb,  all.enableDiagInitDelay, all.initDelay,
                         all.lowUsedBand,       all.highUsedBand,       all.FBDelayMode,
                         all.BeamformingMethod, all.dereverbMode,       all.enableSpeechRecognition,
                         all.drivenByMic,       all.enabledDcRemove,    all.spkHistoryLen,
                         all.initDelayOption,   all.forthDelay,         all.backDelay,
                         all.resetAEByMicSpkQueueStatus, all.hitCountThreshold, all.thresWeight};
  // The bound is the number of integer keys above. A new key needs its entry in the array, its
  // value in the JSON and a larger bound together, or it goes unchecked.
  for (int32_t i = 0; i < 36; ++i) EXPECT_EQ(got[i], i + 1) << i;
  EXPECT_EQ(all.exConfigData, "x");
  EXPECT_EQ(config.getDrivenByMic(), 28);
  EXPECT_EQ(config.getThresWeight(), 36);
}

// The console setting wins where it is set; otherwise the service's value.
TEST(EngineConfig, ConsoleOverridesServiceValues) {
  EngineConfig config;
  // The service layer is filled once and not touched again in the loop. Each row can therefore
  // show that a console override hides the stored value without overwriting it.
  config.setAECMode(3);
  config.setArrayProcess(5, 6);
  config.setMicFixedGain(7);
  config.setFilterBankDelayMode(2);
  config.setAudioEqualizerConfig("service-eq");
  const struct {
    const char* name;
    // A pointer to member lets one loop call all five getters. The type has no const, so a getter
    // that becomes a const member no longer matches it.
    int32_t (EngineConfig::*getter)();
    int32_t serviceValue;
    const char* console;
    int32_t consoleValue;
  } cases[] = {
      {"AEC mode", &EngineConfig::getAECMode, 3, R"({"AECMode":1})", 1},
      {"array mode", &EngineConfig::getArrayProcessMode, 5, R"({"ArrayProcessMode":0})", 0},
      {"array param", &EngineConfig::getArrayProcessParam, 6, R"({"ArrayProcessParam":9})", 9},
      {"mic gain", &EngineConfig::getMicFixedGainValue, 7, R"({"micfixedgainvalue":-3})", -3},
      {"filter bank", &EngineConfig::getFilterBankDelayMode, 2, R"({"FBDelayMode":0})", 0},
  };
  for (const auto& c : cases) {
    // With the console block reset, the getter must fall back to the service value. This is the
    // first half of each row; the second half sets the console key and expects it to win. Zero
    // counts as set (array mode 5 becomes 0), and so does a negative gain of -3.
    config.setAudioEnhancementConfig("");
    EXPECT_EQ((config.*c.getter)(), c.serviceValue) << c.name;
    config.setAudioEnhancementConfig(c.console);
    EXPECT_EQ((config.*c.getter)(), c.consoleValue) << c.name;
  }
  config.setAudioEnhancementConfig("");
  EXPECT_EQ(config.getAudioEqualizerConfig(), "service-eq");
  config.setAudioEnhancementConfig(R"({"audioEQ":"console-eq"})");
  EXPECT_EQ(config.getAudioEqualizerConfig(), "console-eq");
}

// The console switches are laid over the service's bit mask. A switch set to 1 turns its bit on,
// and -1 leaves the bit as the service had it. Both 0 and 2 turn it off: with 0x7FF, enableANS 0
// and enableDRC 2 clear 0x4 and 0x40, which leaves 0x7BB. streamAlignment governs two bits at
// once: 2 gives 0x8000, 1 gives 0x0100 and 0 clears both.
TEST(EngineConfig, FeatureMask) {
  EngineConfig config;
  const struct {
    int32_t service;
    const char* console;
    int32_t expected;
  } cases[] = {
      {0x8100, "", 0x8100},
      {0x8100, R"({"streamAlignment":2})", 0x8000},
      {0x8100, R"({"streamAlignment":1})", 0x0100},
      {0x8100, R"({"streamAlignment":0})", 0},
      {0, R"({"enableDigitalAGC":1,"enableANS":1,"enableEchoSuppress":1,"enableNoiseControl":1,)"
          R"("enableDRC":1,"enableHowlingDetect":1,"enableTimestamp":1,"enableLongEchoLength":1})",
       0x2 | 0x4 | 0x8 | 0x20 | 0x40 | 0x80 | 0x200 | 0x400},
      {0x7FF, R"({"enableANS":0,"enableDRC":2})", 0x7FF & ~0x4 & ~0x40},
      {0x1, R"({"enableANS":-1})", 0x1},  // -1 is "not set"
  };
  for (const auto& c : cases) {
    config.setAEFeatures(c.service);
    // The reset matters because texts are merged. Without it, enableDigitalAGC from the fifth row
    // would still be 1 in the last row and add 0x2 to the expected 0x1.
    config.setAudioEnhancementConfig("");
    config.setAudioEnhancementConfig(c.console);
    EXPECT_EQ(config.getAEFeatures(), c.expected) << c.console;
  }
}

TEST(EngineConfig, InitDelayAndBands) {
  EngineConfig config;
  // Option 1 takes the console delay; options 0 and 2 take the service's, even when the console
  // has one. An option that is not set, or is unknown such as 5, reads as 2. Whichever source is
  // chosen, a delay out of range becomes 0: 501 and 600 do, while -100 and 300 pass through.
  const struct {
    const char* console;
    int32_t serviceDelay;
    int32_t delay;
    int32_t option;
  } delays[] = {
      {R"({"initDelayOption":1,"initDelay":600})", 10, 0, 1},  // out of range
      {R"({"initDelayOption":1,"initDelay":300})", 10, 300, 1},
      {R"({"initDelayOption":1})", 10, 0, 1},  // console delay not set (-101)
      {R"({"initDelayOption":0,"initDelay":300})", -50, -50, 0},
      {R"({"initDelay":300})", 501, 0, 2},
      {R"({"initDelayOption":5})", -100, -100, 2},
  };
  for (const auto& c : delays) {
    config.setAudioEnhancementConfig("");
    config.setAudioEnhancementConfig(c.console);
    config.setAEInitDelay(c.serviceDelay);
    EXPECT_EQ(config.getAEInitDelay(), c.delay) << c.console;
    EXPECT_EQ(config.getInitDelayOption(), c.option) << c.console;
  }

  // The two limits fall back under different rules: a negative low band becomes 100 while 0 is
  // kept, but a high band of 0 becomes 12000. They are judged separately, so -5 and 1 give 100 and
  // 1, with no check of one against the other.
  const struct {
    const char* console;
    int32_t low;
    int32_t high;
  } bands[] = {
      {"", 100, 12000},
      {R"({"lowUsedBand":0,"highUsedBand":0})", 0, 12000},
      {R"({"lowUsedBand":-5,"highUsedBand":1})", 100, 1},
      {R"({"lowUsedBand":300,"highUsedBand":7000})", 300, 7000},
  };
  for (const auto& c : bands) {
    config.setAudioEnhancementConfig("");
    config.setAudioEnhancementConfig(c.console);
    EXPECT_EQ(config.getLowUsedBand(), c.low) << c.console;
    EXPECT_EQ(config.getHighUsedBand(), c.high) << c.console;
  }
}

TEST(EngineConfig, StoredValuesAndDefaults) {
  EngineConfig config;
  EXPECT_TRUE(config.isAVSyncEnabled());
  EXPECT_TRUE(config.isMediaDumpEnabled());
  EXPECT_EQ(config.getAudioComplexity(), 4);
  float gain = 0, limit = 0;
  config.getAudioOutDRCParam(gain, limit);
  EXPECT_FLOAT_EQ(gain, 1.0f);
  EXPECT_FLOAT_EQ(limit, 0.95f);
  EXPECT_EQ(config.getFilterBankDelayMode(), 1);

  // Values outside 0 to 10 are stored as 10, the negative one included, so -1 does not end up at
  // the low end. Zero is a valid setting and stays.
  const struct {
    int32_t in;
    int32_t stored;
  } complexity[] = {{11, 10}, {10, 10}, {-1, 10}, {0, 0}, {4, 4}};
  for (const auto& c : complexity) {
    config.setAudioComplexity(c.in);
    EXPECT_EQ(config.getAudioComplexity(), c.stored) << c.in;
  }

  // A name that was never set reads as 0, so a caller cannot tell it from one that was set to 0.
  EXPECT_EQ(config.getAudioConfig("enableSpeakerTest"), 0);
  config.setAudioConfig("enableSpeakerTest", 1);
  EXPECT_EQ(config.getAudioConfig("enableSpeakerTest"), 1);

  EXPECT_TRUE(config.getUIResourceList().empty());
  // The value 1 << 40 needs more than 32 bits, so an id narrowed on its way in or out would fail
  // the comparison.
  const std::vector<int64_t> resources = {5, -1, int64_t{1} << 40, 5};
  config.setUIResourceList(resources);
  EXPECT_EQ(config.getUIResourceList(), resources) << "the host's order, duplicates and all";
}

TEST(EngineConfig, CodecFramework) {
  EngineConfig config;
  const struct {
    int32_t codec;
    int32_t decoder;
    KZME::EncoderFramework encoder;
  } defaults[] = {{264, 0, {true, 0}}, {265, 0, {true, 0}}, {266, 0, {true, 0}}};
  for (const auto& c : defaults) {
    // The outputs start at values the table does not expect, so a getter that left them unwritten
    // would fail instead of passing by chance.
    int32_t decoder = -1;
    KZME::EncoderFramework encoder{false, -1};
    config.getDecoderFramework(c.codec, decoder);
    config.getEncoderFramework(c.codec, encoder);
    EXPECT_EQ(decoder, c.decoder) << c.codec;
    EXPECT_TRUE(encoder == c.encoder) << c.codec;
  }
  // The general setter goes first and the two specific ones then replace single entries. It
  // reaches the decoder and encoder of 264 and the decoder of 265, but the encoder of 266 keeps
  // its default {true, 0}. A specific setter changes its own side only: 266 gets decoder 1 with
  // its encoder untouched.
  config.setCodecFramework(2);
  config.setEncoderFramework(265, false, 4);
  config.setDecoderFramework(266, 1);
  const struct {
    int32_t codec;
    int32_t decoder;
    KZME::EncoderFramework encoder;
  } after[] = {{264, 2, {true, 2}}, {265, 2, {false, 4}}, {266, 1, {true, 0}}};
  for (const auto& c : after) {
    int32_t decoder = -1;
    KZME::EncoderFramework encoder{false, -1};
    config.getDecoderFramework(c.codec, decoder);
    config.getEncoderFramework(c.codec, encoder);
    EXPECT_EQ(decoder, c.decoder) << c.codec;
    EXPECT_TRUE(encoder == c.encoder) << c.codec;
  }
}

TEST(EngineConfig, LevelTables) {
  // The level is the highest one whose bitrate has been reached, so 749 is still level 2 and 750
  // is level 3. Bitrates under the first entry, zero included, also give level 1, so the lookup
  // has no failure value.
  const struct {
    uint32_t kbps;
    int32_t level;
  } toLevel[] = {{0, 1}, {374, 1}, {499, 1}, {500, 2}, {749, 2}, {750, 3}, {1500, 4}, {3000, 5}, {5999, 5},
                 {6000, 6}, {0xFFFFFFFFu, 6}};
  for (const auto& c : toLevel) EXPECT_EQ(KZME::bitrateToLevel(c.kbps), c.level) << c.kbps;

  const struct {
    int32_t level;
    bool ok;
    uint32_t kbps;
  } toBitrate[] = {{0, false, 0},  {1, true, 375},   {2, true, 500},   {3, true, 750},
                   {4, true, 1500}, {5, true, 3000}, {6, true, 6000}, {7, false, 0}};
  for (const auto& c : toBitrate) {
    uint32_t kbps = 0;
    EXPECT_EQ(KZME::levelToBitrate(c.level, kbps), c.ok) << c.level;
    // The bitrate is compared only on success; for levels 0 and 7 the test asks for nothing but
    // the false return.
    if (c.ok) {
      EXPECT_EQ(kbps, c.kbps) << c.level;
    }
  }

  // Sizes must match exactly, with width and height in order: 1280 x 721 and 720 x 1280 are not
  // found. An unknown size gives 0, which is also the level of 160 x 90, so a caller cannot tell
  // the two apart by the level alone.
  const struct {
    int32_t w, h, level;
  } sizes[] = {{0, 0, 0},     {160, 90, 0},   {320, 180, 1},   {640, 360, 2}, {1280, 720, 3},
               {1920, 1080, 4}, {3840, 2160, 5}, {1280, 721, 0}, {720, 1280, 0}};
  for (const auto& c : sizes) {
    EXPECT_EQ(KZME::resolutionToLevel(c.w, c.h), c.level) << c.w << "x" << c.h;
    int32_t w = 0, h = 0;
    // Level 0 converts back to 160 x 90, so of the sizes with level 0 just that one can make the
    // round trip.
    if (c.level > 0 || (c.w == 160 && c.h == 90)) {
      ASSERT_TRUE(KZME::levelToResolution(c.level, w, h));
      EXPECT_EQ(w, c.w);
      EXPECT_EQ(h, c.h);
    }
  }
  int32_t w = 0, h = 0;
  EXPECT_FALSE(KZME::levelToResolution(-1, w, h));
  EXPECT_FALSE(KZME::levelToResolution(6, w, h));

  EXPECT_EQ(KZME::getEngineVersionNumber(), 6);
  // 1919 is 29 * 64 + 63 and drops to 29 * 64 = 1856; 1920 is 30 * 64 and stays.
  EXPECT_EQ(KZME::alignDown64(1919u), 1856u);
  EXPECT_EQ(KZME::alignDown64(1920u), 1920u);
}

TEST(EngineConfig, NtpTimeFollowsTheWallClock) {
  // The configuration makes the process-wide queues; they run on the real clock.
  KZME::MESharedThreads::getInstance();
  KZPLAT::ManualClock clock;
  clock.setWallTimeMs(1700000000123ull);
  EngineConfig config;
  // The clock moves after the configuration is built, so a time fixed at construction would be
  // 1500 ms behind. The expected wall time is 1700000001623 ms plus the epoch offset.
  clock.advanceMs(1500);
  const uint64_t expectedMs = KZPLAT::currentWallTimeMs() + EngineConfig::kNtpEpochOffsetMs;
  const uint64_t ntpMs = EngineConfig::ntpTimeToMs(config.getNtpTime());
  // Converting to NTP format and back may lose up to one millisecond to rounding down, but must
  // not gain any.
  EXPECT_LE(ntpMs, expectedMs);
  EXPECT_GE(ntpMs + 1, expectedMs);
  EXPECT_EQ(EngineConfig::ntpTimeToMs(0), 0u);
}

TEST(EngineConfig, HardwareProcessorPool) {
  EngineConfig config;
  int a = 0, b = 0;
  // The pool is tested on pointer identity alone. The addresses belong to plain ints and must not
  // be used as devices, so a pool that called into its entries would break this test.
  auto* first = reinterpret_cast<KZME::IDXVADeviceWrapper*>(&a);
  auto* second = reinterpret_cast<KZME::IDXVADeviceWrapper*>(&b);
  // Starting from a non-null pointer shows that a failed request clears the output. Releasing null
  // afterwards must not put an entry into the pool, so the next request fails too.
  KZME::IDXVADeviceWrapper* got = first;
  EXPECT_FALSE(config.requireVAProcessor(got));
  EXPECT_EQ(got, nullptr);
  config.releaseVAProcessor(nullptr);
  EXPECT_FALSE(config.requireVAProcessor(got));

  config.setupVAProcessorPool({first, second});
  // Entries are handed out in the order they were given, and a third request fails while both are
  // out. Once the second is released it is the only free one, so it comes back next.
  ASSERT_TRUE(config.requireVAProcessor(got));
  EXPECT_EQ(got, first);
  ASSERT_TRUE(config.requireVAProcessor(got));
  EXPECT_EQ(got, second);
  EXPECT_FALSE(config.requireVAProcessor(got));
  config.releaseVAProcessor(second);
  ASSERT_TRUE(config.requireVAProcessor(got));
  EXPECT_EQ(got, second);
}

TEST(EngineConfig, FaceModelBuffersOutliveTheirReplacement) {
  EngineConfig config;
  auto makeModel = [](char fill) {
    KZME::FaceDetectModel model;
    for (auto& buffer : model.model) {
      // The test does not free these buffers itself: they are handed to takeMalloced, and the
      // model's shared buffers keep them from then on.
      auto* data = static_cast<uint8_t*>(std::malloc(64));
      std::memset(data, fill, 64);
      buffer = KZME::FaceDetectModel::takeMalloced(data, 64);
    }
    return model;
  };
  config.setFaceDetectModel(makeModel('a'));
  const KZME::FaceDetectModel held = config.getFaceDetectModel();
  config.setFaceDetectModel(makeModel('b'));  // the 'a' buffers stay while `held` holds them
  EXPECT_EQ(held.model[2].data.get()[63], 'a');
  EXPECT_EQ(held.model[2].length, 64);
  EXPECT_EQ(config.getFaceDetectModel().model[0].data.get()[0], 'b');
  config.setFaceDetectModel(KZME::FaceDetectModel());
  EXPECT_EQ(config.getFaceDetectModel().model[1].data, nullptr);
}

// Readers on other threads get whole copies while setters replace the values.
TEST(EngineConfig, GettersRaceSetters) {
  EngineConfig config;
  // The two texts differ in length and letter, so a copy mixing both matches neither.
  const std::string texts[2] = {std::string(200, 'a'), std::string(300, 'b')};
  std::atomic<bool> running{true};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    // Odd passes store the second text and the console block, even passes the first text and a
    // reset block. The console and service values are written by separate calls, so a reader may
    // see any pairing of the two, and the checks allow for that. The changing keys make the maps
    // grow while the readers look things up.
    for (int i = 0; running.load(); ++i) {
      const std::string& text = texts[i & 1];
      config.setSecurityKey(text);
      config.setMatrixApplicationServer(text);
      config.setAELoggingFolder(text);
      config.setAudioConfigPath(text);
      config.setMediaDebugFolder(text);
      config.setAudioEqualizerConfig(text);
      config.setAudioEnhancementConfig((i & 1) ? R"({"streamAlignment":2,"audioEQ":"x"})" : "");
      config.setAudioConfig("k" + std::to_string(i % 50), i);
      config.setDecoderFramework(1000 + i % 50, i);
      config.setStressTest(i & 1);
      writes.fetch_add(1);
    }
  });
  // An empty string is accepted because a reader may run before the first write.
  auto isWritten = [&](const std::string& s) { return s.empty() || s == texts[0] || s == texts[1]; };
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      while (writes.load() < 300) {
        if (!isWritten(config.getSecurityKey())) bad.fetch_add(1);
        if (!isWritten(config.getMatrixApplicationServer())) bad.fetch_add(1);
        if (!isWritten(config.getAELoggingFolder())) bad.fetch_add(1);
        if (!isWritten(config.getAudioConfigPath())) bad.fetch_add(1);
        if (!isWritten(config.getMediaDebugFolder())) bad.fetch_add(1);
        const std::string eq = config.getAudioEqualizerConfig();
        if (!isWritten(eq) && eq != "x") bad.fetch_add(1);
        const int32_t features = config.getAEFeatures();
        // The service mask stays 0 here, so the result depends on the console block alone: 0 when
        // reset, 0x8000 with streamAlignment 2.
        if (features != 0 && features != 0x8000) bad.fetch_add(1);
        int32_t decoder = 0;
        config.getDecoderFramework(2000 + r, decoder);  // a lookup that inserts
        config.getAudioConfig("k7");
        config.isStressTest();
        config.getConsoleAudioSettings();
      }
    });
  }
  // The readers must be joined before the writer is told to stop. They loop until 300 passes have
  // been counted, and with the writer gone too early that count would never be reached.
  for (auto& t : readers) t.join();
  running.store(false);
  writer.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(EngineConfig, ProcessWideInstanceAndReset) {
  EngineConfig& config = EngineConfig::getInstance();
  EXPECT_EQ(&config, &EngineConfig::getInstance());
  // Other tests of this program stop the shared threads; a reset brings them
  // back as the configuration makes them: the shared and dump queues run.
  EngineConfig::resetForTest();
  EXPECT_TRUE(KZME::MESharedThreads::getInstance().getSharedQueue().isRunning());
  EXPECT_TRUE(KZME::MESharedThreads::getInstance().getDumpQueue().isRunning());
  EXPECT_TRUE(KZME::MESharedThreads::getInstance().isDumpEnabled());

  config.setAECMode(3);
  config.setAudioEnhancementConfig(R"({"AECMode":1})");
  config.setSecurityKey("key");
  // The dump switch is turned off so that the last check can show the reset turning it on again.
  // The reference `config` is used after the reset, so the reset has to restore the same object in
  // place.
  KZME::MESharedThreads::getInstance().setDumpEnabled(false);
  EngineConfig::resetForTest();
  EXPECT_EQ(config.getAECMode(), 0);
  EXPECT_EQ(config.getConsoleAudioSettings().AECMode, -1);
  EXPECT_EQ(config.getSecurityKey(), "");
  EXPECT_TRUE(KZME::MESharedThreads::getInstance().getDumpQueue().isRunning());
}

TEST(SharedEngineThreads, StartStopAndDumpSwitch) {
  // The clock comes before the threads so that their queues run on it. The 5000 ms timer below
  // then fires through advanceMs, without a real wait.
  KZPLAT::ManualClock clock;
  KZME::MESharedThreads threads;
  EXPECT_TRUE(threads.getSharedQueue().isRunning());  // runs from construction
  EXPECT_FALSE(threads.getDumpQueue().isRunning());
  EXPECT_TRUE(threads.start());  // already running: at once
  threads.setDumpEnabled(true);
  EXPECT_TRUE(threads.getDumpQueue().isRunning());
  EXPECT_TRUE(threads.stop());
  EXPECT_FALSE(threads.getSharedQueue().isRunning());
  EXPECT_FALSE(threads.getDumpQueue().isRunning());
  EXPECT_TRUE(threads.start());  // the dump switch is remembered
  EXPECT_TRUE(threads.getDumpQueue().isRunning());
  threads.setDumpEnabled(false);
  EXPECT_FALSE(threads.getDumpQueue().isRunning());
  EXPECT_TRUE(threads.getSharedQueue().isRunning());

  // A timer on the shared queue fires on its thread.
  std::atomic<int> fired{0};
  struct Tick {
    std::atomic<int>* fired;
    void onTick() { fired->fetch_add(1); }
  } tick{&fired};
  auto id = KZPLAT_POST_TIMER(threads.getSharedQueue(), 5000, true, &tick, &Tick::onTick);
  ASSERT_NE(id, nullptr);
  clock.advanceMs(5000);
  threads.getSharedQueue().settleTimersForTest();
  struct Noop {
    void run() {}
  } noop;
  // The empty task is a barrier: once it has run, the timer's task queued before it has run as
  // well, and the count can be read.
  KZPLAT_POST_AND_WAIT(threads.getSharedQueue(), false, &noop, &Noop::run);
  EXPECT_EQ(fired.load(), 1);
  // The timer holds a pointer to `tick`, which is destroyed before `threads` because it was
  // declared later. Cancelling and stopping here keep the queue from calling it after that.
  threads.getSharedQueue().cancelTimer(id);
  EXPECT_TRUE(threads.stop());
}

TEST(SharedEngineThreads, RtcpQueueRecordsItsThread) {
  KZNW::RtcpWorkQueue rtcp;
  EXPECT_TRUE(rtcp.getWorkQueue().isRunning());
  uint32_t seen = 0;
  struct Probe {
    void where(uint32_t* out) { *out = KZPLAT::Thread::currentThreadId(); }
  } probe;
  // The call waits for the task, so passing pointers to locals is fine and `seen` is filled when
  // it returns.
  KZPLAT_POST_AND_WAIT(rtcp.getWorkQueue(), false, &probe, &Probe::where, &seen);
  EXPECT_EQ(seen, rtcp.getThreadId());
  EXPECT_FALSE(rtcp.isCurrentThread());
  EXPECT_TRUE(rtcp.start());  // already running
  EXPECT_TRUE(rtcp.stop());
  EXPECT_FALSE(rtcp.getWorkQueue().isRunning());
  EXPECT_TRUE(rtcp.start());
  // The probe is repeated because a restart may run the queue on another thread; the recorded id
  // has to follow it.
  KZPLAT_POST_AND_WAIT(rtcp.getWorkQueue(), false, &probe, &Probe::where, &seen);
  EXPECT_EQ(seen, rtcp.getThreadId());

  KZNW::RtcpWorkQueue::resetForTest();
  EXPECT_TRUE(KZNW::RtcpWorkQueue::getInstance().getWorkQueue().isRunning());
}
