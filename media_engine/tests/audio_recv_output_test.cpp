// The receive chain's output stage and its debug files: conversion to the
// speaker's format, output limiter, the test sound, the ring the playout
// thread pulls from, and the debugger's paths and modes.

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioOutput/AudioDataDebugger.h"
#include "media_engine/src/Audio/AudioOutput/AudioOutputProcessor.h"
#include "media_engine/tests/AudioSendTestSupport.h"

namespace audio_output_test {

using aetest::pcmSample;
using Mode = KZAF::AudioDataDebugger::AudioDebugMode;

// Drives AudioDataDebugger and AudioOutputProcessor directly, without a sound device. Blocks enter
// through putData, are converted, limited or mixed with the test sound as the settings ask, and
// wait in a byte ring until getData takes them; a collector attached downstream shows whether a
// block got through. The debug folder and the limiter settings live in the process-wide
// EngineConfig, so the fixtures change them under a guard. A speaker format has to be set before
// the stage accepts a block.
const PCMFormat kMono48 = PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1);
const PCMFormat kStereo44 = PcmFormat_Make(PCM_FORMAT_PCM, 44100, 2);

// Writes headerless samples in the machine's byte order, two bytes each, replacing any earlier
// content. The stream closes on return, so the file is complete before a stage loads it; an empty
// vector still creates the file.
void writeFile(const std::string& path, const std::vector<int16_t>& samples) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
}

// Keeps the engine settings the stages read and gives them back.
class EngineSettingsGuard {
 public:
  // Must be constructed before anything changes the settings. The fixtures therefore declare the
  // guard as their first member, which also makes it the last one destroyed.
  EngineSettingsGuard() {
    auto& config = KZME::EngineConfig::getInstance();
    _folder = config.getMediaDebugFolder();
    config.getAudioOutDRCParam(_gain, _limit);
  }
  ~EngineSettingsGuard() {
    auto& config = KZME::EngineConfig::getInstance();
    config.setMediaDebugFolder(_folder);
    config.setAudioOutDRCParam(_gain, _limit);
  }

 private:
  std::string _folder;
  float _gain = 1, _limit = 1;
};

class AudioDataDebuggerTest : public ::testing::Test {
 protected:
  void SetUp() override { KZME::EngineConfig::getInstance().setMediaDebugFolder(dir.path()); }
  EngineSettingsGuard settings;
  KZPLAT::test::TempDir dir{"audiodbg"};
};

TEST_F(AudioDataDebuggerTest, Paths) {
  // An absolute name, with a leading slash or a drive letter, ignores the folder. Otherwise folder
  // and name are joined by exactly one slash, an empty folder adds none, and a non-zero id becomes
  // a suffix: id 12 gives "a.pcm.12", id 0 leaves the name alone.
  struct Case {
    const char* folder;
    const char* name;
    uint32_t id;
    const char* path;
  } cases[] = {
      {"/x/dbg", "/abs/a.pcm", 0, "/abs/a.pcm"},
      {"/x/dbg", "C:\\a.pcm", 0, "C:\\a.pcm"},
      {"D:\\dbg", "a.pcm", 3, "D:\\dbg/a.pcm.3"},
      {"/x/dbg/", "a.pcm", 0, "/x/dbg/a.pcm"},
      {"/x/dbg", "a.pcm", 12, "/x/dbg/a.pcm.12"},
      {"/", "a.pcm", 0, "/a.pcm"},
      {"", "a.pcm", 0, "a.pcm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    KZME::EngineConfig::getInstance().setMediaDebugFolder(c.folder);
    KZAF::AudioDataDebugger d(c.name, c.id);
    EXPECT_EQ(d.path(), c.path);
  }
}

TEST_F(AudioDataDebuggerTest, ModesLoadAndOpen) {
  const std::string file = dir.file("a.pcm");
  // 500 samples of two bytes are the 1000 that loadedSize() must report, since it counts bytes.
  writeFile(file, std::vector<int16_t>(500, 7));
  KZAF::AudioDataDebugger d("a.pcm", 0);
  ASSERT_EQ(d.path(), file);
  d.postSetMode(Mode::kModePlayback);
  EXPECT_EQ(d.mode(), Mode::kModePlayback);
  EXPECT_EQ(d.loadedSize(), 1000);
  d.setModeSync(Mode::kModePlayback);  // the same mode: kept
  EXPECT_EQ(d.loadedSize(), 1000);

  d.postSetMode(Mode::kModeRecord);  // drops the data, empties the file
  EXPECT_EQ(d.loadedSize(), 0);
  EXPECT_TRUE(d.isFileOpen());
  d.setModeSync(Mode::kModeRecord);
  EXPECT_TRUE(d.isFileOpen());
  d.postSetMode(Mode::kModeOff);
  EXPECT_FALSE(d.isFileOpen());
  d.postSetMode(Mode::kModePlayback);
  EXPECT_EQ(d.loadedSize(), 0);  // record mode left it empty

  // A missing file: playback mode without data, nothing reported.
  KZAF::AudioDataDebugger missing("none.pcm", 0);
  missing.postSetMode(Mode::kModePlayback);
  EXPECT_EQ(missing.mode(), Mode::kModePlayback);
  EXPECT_EQ(missing.loadedSize(), 0);
}

// Keeps the notifications in order, so a test can tell one start followed by one stop from a
// missing or repeated call.
class RecordingOutputCallback : public KZAF::AudioOutputCallback {
 public:
  void onBuzzerStateChanged(bool playing) override { states.push_back(playing); }
  std::vector<bool> states;
};

// Member order matters here: the settings are saved first, the folder is set before the stage is
// built, and the callback is constructed before the stage that holds its address and destroyed
// after it.
class AudioOutputProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With gain 1.0 and limit 0.95 the stage makes no limiter, so tests that compare exact sample
    // values see them unaltered.
    setDrc(1.0f, 0.95f);
    out.attachTo(&stage);
  }
  static bool useFolder(const std::string& path) {
    KZME::EngineConfig::getInstance().setMediaDebugFolder(path);
    return true;
  }
  void setDrc(float gain, float limit) { KZME::EngineConfig::getInstance().setAudioOutDRCParam(gain, limit); }
  // Returns whether the block reached the collector during the putData call; a dropped block
  // leaves the count as it was. An rxTs of 0 stands for no arrival time.
  bool put(const std::vector<int16_t>& pcm, uint32_t rxTs = 0) {
    KZME::SamplePtr s = pcmSample(pcm);
    s->getParam<KZME::AudioSampleParam>()->rxTs = rxTs;
    const size_t before = out.count();
    stage.putData(s, "call_aFc");
    return out.count() > before;
  }
  // An empty result means the ring held fewer bytes than asked for. Callers that index the result
  // directly must have put enough data first.
  std::vector<int16_t> pull(uint32_t bytes) {
    KZME::SamplePtr s = stage.getData(bytes);
    return s ? aetest::samplesOf(s) : std::vector<int16_t>();
  }

  EngineSettingsGuard settings;
  KZPLAT::test::TempDir dir{"audioout"};
  // The stage names its debug files when it is made.
  bool folderSet = useFolder(dir.path());
  RecordingOutputCallback callback;
  KZAF::AudioOutputProcessor stage{42, &callback, "call_aOut"};
  aetest::Collector out;
};

TEST_F(AudioOutputProcessorTest, FormatsDecideTheConversion) {
  // 960 mono samples are 1920 bytes, or 20 ms at 48 kHz, so one pull of 1920 takes exactly one
  // block.
  const std::vector<int16_t> block(960, 1234);
  // No speaker format yet: dropped, nothing to pull.
  EXPECT_FALSE(put(block));
  EXPECT_EQ(stage.getData(1920), nullptr);

  // The speaker's own format: bytes pass unchanged, with the stage's session.
  stage.handleAudioOutFormatChanged(kMono48);
  EXPECT_FALSE(stage.hasResamplerForTest());
  EXPECT_TRUE(put(block));
  KZME::SamplePtr got = stage.getData(1920);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(aetest::samplesOf(got), block);
  EXPECT_EQ(got->getParam<KZME::AudioSampleParam>()->session, 42);
  EXPECT_TRUE(PcmFormat_Equal(&got->getParam<KZME::AudioSampleParam>()->format, &kMono48));
  EXPECT_EQ(stage.getData(1920), nullptr);  // too little left

  // 44.1 kHz stereo: a resampler, and what was buffered for the old format goes.
  EXPECT_TRUE(put(block));
  stage.handleAudioOutFormatChanged(kStereo44);
  EXPECT_TRUE(stage.hasResamplerForTest());
  EXPECT_EQ(stage.bufferedBytesForTest(), 0u);
  // Fifty 20 ms blocks are one second of input. The tolerance of 441 frames, 10 ms, leaves room
  // for samples the resampler still holds back.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(put(block));
  const uint32_t buffered = stage.bufferedBytesForTest();
  EXPECT_NEAR(double(buffered), 44100.0 * 4, 441 * 4);  // one second of 4-byte frames
  // 1764 bytes are 441 stereo frames, 10 ms at 44.1 kHz.
  got = stage.getData(1764);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(PcmFormat_Equal(&got->getParam<KZME::AudioSampleParam>()->format, &kStereo44));

  // An invalid format is refused and the stage keeps the one it has.
  PCMFormat bad = kMono48;
  bad.numChannels = 0;
  stage.handleAudioOutFormatChanged(bad);
  EXPECT_TRUE(put(block));

  // Back to the input's format: the resampler goes.
  stage.handleAudioOutFormatChanged(kMono48);
  EXPECT_FALSE(stage.hasResamplerForTest());
}

// Starts from a stage that never had a valid format, so there is no earlier one to fall back on.
// onProcessData is called directly to see its refusal as a return value.
TEST(AudioOutputProcessorNoFormatTest, InvalidFormatLeavesNothingToPull) {
  EngineSettingsGuard settings;
  KZAF::AudioOutputProcessor stage(1, nullptr, "x_aOut");
  PCMFormat bad = {};
  stage.handleAudioOutFormatChanged(bad);
  EXPECT_FALSE(stage.onProcessData(pcmSample(std::vector<int16_t>(960, 1)), "x"));
  EXPECT_EQ(stage.getData(1920), nullptr);
}

TEST_F(AudioOutputProcessorTest, OutputLimiterFollowsTheSettings) {
  // A limiter is expected only when the settings are usable and differ enough from gain 1.0 and
  // limit 0.95. A limit of 1.5 or a gain of 0 gives none. The last two rows share gain 1.005, so
  // the limit decides: 0.9 gets a limiter, 0.945 does not.
  struct Case {
    float gain, limit;
    bool drc;
  } cases[] = {{1.0f, 0.95f, false}, {1.2f, 0.9f, true}, {1.2f, 1.5f, false}, {0.0f, 0.9f, false},
               {1.005f, 0.9f, true}, {1.005f, 0.945f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gain << " " << c.limit);
    setDrc(c.gain, c.limit);
    // A format change rebuilds the limiter.
    stage.handleAudioOutFormatChanged(kMono48);
    EXPECT_EQ(stage.hasDrcForTest(), c.drc);
    stage.handleAudioOutFormatChanged(kStereo44);
    EXPECT_EQ(stage.hasDrcForTest(), c.drc);
  }
}

// The limiter is made for the speaker's format; mono 48 kHz blocks reach it
// only once converted to that format.
TEST_F(AudioOutputProcessorTest, LimiterRunsOnConvertedBlocks) {
  setDrc(2.0f, 0.5f);
  stage.handleAudioOutFormatChanged(kStereo44);
  ASSERT_TRUE(stage.hasDrcForTest());
  const std::vector<int16_t> loud = aetest::tone(960, 440, 30000);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(put(loud));
  // Takes half a second, 88200 bytes or 44100 interleaved samples, out of the second that was put
  // in.
  const std::vector<int16_t> pulled = pull(44100 * 4 / 2);
  ASSERT_FALSE(pulled.empty());
  int peak = 0;
  // Looks at the second half only, which gives the resampler and the limiter 250 ms to settle.
  for (size_t i = pulled.size() / 2; i < pulled.size(); ++i) peak = std::max(peak, std::abs(int(pulled[i])));
  // The ceiling is 0.5 of full scale, 16384, plus 200 for overshoot. The lower bound that follows
  // makes sure the limiter has not simply silenced the tone.
  EXPECT_LE(peak, int(0.5 * 32768) + 200);
  EXPECT_GT(peak, 10000);
}

TEST_F(AudioOutputProcessorTest, TestSoundPlaysOnceWithinItsSize) {
  stage.handleAudioOutFormatChanged(kMono48);
  struct Case {
    const char* name;
    size_t soundSamples;
    int mixedBlocks;
    size_t mixedSamplesInLast;
  } cases[] = {
      {"48000 bytes in 1920-byte blocks", 24000, 24, 960},
      {"shorter than a block", 500, 1, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    callback.states.clear();
    const std::string file = dir.file("buzz.pcm");
    writeFile(file, std::vector<int16_t>(c.soundSamples, 2000));
    stage.postStartPlaySound(file);
    // Two more blocks than the sound covers are played, to show that it does not start again.
    for (int block = 0; block < c.mixedBlocks + 2; ++block) {
      ASSERT_TRUE(put(std::vector<int16_t>(960, 1000)));
      const std::vector<int16_t> got = pull(1920);
      ASSERT_EQ(got.size(), 960u);
      const size_t mixed = block < c.mixedBlocks - 1 ? 960 : block == c.mixedBlocks - 1 ? c.mixedSamplesInLast : 0;
      // Where the sound is mixed in, the result is the mean of both signals: (1000 + 2000) / 2 =
      // 1500. The first and last sample are enough to see where it ends: with a 500-sample sound,
      // sample 0 is 1500 and sample 959 is back to 1000.
      EXPECT_EQ(got[0], mixed ? 1500 : 1000) << block;
      EXPECT_EQ(got[959], mixed == 960 ? 1500 : 1000) << block;
    }
    EXPECT_EQ(callback.states, (std::vector<bool>{true, false}));
    EXPECT_FALSE(stage.isSoundPlayingForTest());
  }

  // A stop in the middle ends it at once.
  callback.states.clear();
  writeFile(dir.file("long.pcm"), std::vector<int16_t>(96000, 2000));
  stage.postStartPlaySound(dir.file("long.pcm"));
  // Both blocks are put before either is pulled. The first still comes out at 1500 after the stop,
  // because mixing happens when a block enters the ring and not when it is pulled.
  ASSERT_TRUE(put(std::vector<int16_t>(960, 1000)));
  stage.postStopPlaySound(dir.file("long.pcm"));
  ASSERT_TRUE(put(std::vector<int16_t>(960, 1000)));
  EXPECT_EQ(pull(1920)[0], 1500);
  EXPECT_EQ(pull(1920)[0], 1000);
  EXPECT_EQ(callback.states, (std::vector<bool>{true, false}));
}

TEST_F(AudioOutputProcessorTest, SoundThatCannotBeLoadedPlaysNothing) {
  stage.handleAudioOutFormatChanged(kMono48);
  writeFile(dir.file("empty.pcm"), {});
  // The third path is the folder itself, which exists but cannot be read as a sound file. In all
  // three cases the audio goes on unmixed and the callback hears nothing, not even a start.
  for (const std::string& path : {dir.file("missing.pcm"), dir.file("empty.pcm"), dir.path()}) {
    SCOPED_TRACE(path);
    stage.postStartPlaySound(path);
    ASSERT_TRUE(put(std::vector<int16_t>(960, 1000)));
    EXPECT_EQ(pull(1920)[0], 1000);
    EXPECT_FALSE(stage.isSoundPlayingForTest());
    EXPECT_TRUE(callback.states.empty());
  }
}

TEST_F(AudioOutputProcessorTest, FullRingDropsAndCountsAreKept) {
  KZPLAT::ManualClock clock;
  clock.advanceMs(20000);
  stage.handleAudioOutFormatChanged(kMono48);
  const uint32_t now = static_cast<uint32_t>(clock.nowMs());
  // The division rounds down, so after this many blocks less than one block of space is left and
  // the next put has to fail.
  const size_t fit = KZAF::AudioOutputProcessor::kRingBytes / 1920;
  for (size_t i = 0; i < fit; ++i) ASSERT_TRUE(put(std::vector<int16_t>(960, 1), now - 30));
  EXPECT_FALSE(put(std::vector<int16_t>(960, 1), now - 30));
  EXPECT_NE(pull(1920).size(), 0u);
  EXPECT_TRUE(put(std::vector<int16_t>(960, 1)));  // no arrival time: no delay measured
  const KZME::AudioOutputStatistics stats = stage.getStatistics();
  // The input count includes the refused block and the one without an arrival time. The delay
  // figures include neither, which leaves 30 ms for each of the first blocks.
  EXPECT_EQ(stats.inputCount, fit + 2);
  EXPECT_EQ(stats.outputCount, 1u);
  EXPECT_EQ(stats.totalDelayClcNum, fit);
  EXPECT_EQ(stats.totalDelayTime, 30u * fit);
}

TEST_F(AudioOutputProcessorTest, DebugFilesFollowTheSwitches) {
  stage.handleAudioDump(true);
  // The file name contains the name given to the stage's constructor, which keeps the dumps of
  // different stages apart.
  const std::string dump = dir.file("audio_spkout(call_aOut).pcm");
  EXPECT_EQ(stage.spkOutDumpForTest().path(), dump);
  EXPECT_TRUE(stage.spkOutDumpForTest().isFileOpen());
  std::ifstream created(dump);
  EXPECT_TRUE(created.good());
  stage.handleAudioDump(false);
  EXPECT_FALSE(stage.spkOutDumpForTest().isFileOpen());

  // No speaker-test file in the folder: playback mode with nothing loaded.
  stage.enableSpeakerTest(true);
  EXPECT_EQ(stage.speakerTestDumpForTest().mode(), Mode::kModePlayback);
  EXPECT_EQ(stage.speakerTestDumpForTest().loadedSize(), 0);
  stage.enableSpeakerTest(false);
  EXPECT_EQ(stage.speakerTestDumpForTest().mode(), Mode::kModeOff);
}

// Stands where the adaptor stage stands: each playout pull makes one 20 ms
// frame of 48 kHz mono and delivers it downstream.
class AdaptorStageDouble : public KZME::NoneThreadProcessor {
 public:
  AdaptorStageDouble() : NoneThreadProcessor("call_aFc") {}
  // Acts purely as a source: nothing is accepted from upstream, and frames are made only by
  // outputData().
  bool onProcessData(const KZME::SamplePtr&, const std::string&) override { return false; }
  bool outputData(uint32_t rxTs) {
    // The last argument moves on by 960 samples per frame, so the tone continues across block
    // borders instead of restarting.
    KZME::SamplePtr s = pcmSample(aetest::tone(960, 500, 6000, 48000, 960 * _frames++));
    auto* p = s->getParam<KZME::AudioSampleParam>();
    p->rxTs = rxTs;
    p->session = 42;
    deliverData(s);
    return true;
  }

 private:
  size_t _frames = 0;
};

TEST_F(AudioOutputProcessorTest, PlayoutPullsKeepTheBufferLevelSteady) {
  KZPLAT::ManualClock clock;
  clock.advanceMs(20000);
  AdaptorStageDouble adaptor;
  stage.attachTo(&adaptor);
  stage.handleAudioOutFormatChanged(kStereo44);
  constexpr uint32_t kPull = 882 * 4;  // 20 ms at 44.1 kHz stereo
  int served = 0;
  uint32_t lowest = UINT32_MAX, highest = 0;
  for (int i = 0; i < 200; ++i) {
    // The clock stands still while a frame passes through, so each one measures exactly 60 ms and
    // the total is 200 * 60 = 12000.
    adaptor.outputData(static_cast<uint32_t>(clock.nowMs()) - 60);
    if (stage.getData(kPull)) ++served;
    // The first ten rounds are left out so that the start-up phase does not count as drift.
    if (i >= 10) {
      lowest = std::min(lowest, stage.bufferedBytesForTest());
      highest = std::max(highest, stage.bufferedBytesForTest());
    }
    clock.advanceMs(20);
  }
  // Only the resampler's start-up delay keeps the first pulls empty; after
  // that every frame in is one pull out and the level does not drift.
  EXPECT_GE(served, 198);
  EXPECT_LE(highest - lowest, kPull);
  const KZME::AudioOutputStatistics stats = stage.getStatistics();
  EXPECT_EQ(stats.totalDelayClcNum, 200u);
  EXPECT_EQ(stats.totalDelayTime, 200u * 60);
}

// The device side changes the format while the adaptor's thread pushes
// blocks and the render thread pulls.
TEST_F(AudioOutputProcessorTest, FormatChangesWhileBlocksFlow) {
  // These settings call for a limiter, so the format changes replace it, and the resampler as
  // well, while the other threads are at work.
  setDrc(1.2f, 0.9f);
  stage.handleAudioOutFormatChanged(kMono48);
  std::atomic<bool> done{false};
  // 1764 bytes are whole frames in either format: 882 mono samples or 441 stereo frames.
  std::thread render([&] {
    while (!done.load()) stage.getData(1764);
  });
  std::thread device([&] {
    for (int i = 0; i < 100 && !done.load(); ++i) stage.handleAudioOutFormatChanged(i % 2 ? kStereo44 : kMono48);
  });
  const std::vector<int16_t> block = aetest::tone(960, 300, 8000);
  // Results are not checked per block, since a full ring or a format change may drop one at any
  // moment.
  for (int i = 0; i < 400; ++i) stage.putData(pcmSample(block), "call_aFc");
  done = true;
  render.join();
  device.join();
  // Read only after both threads have been joined. Every block counts as input whether it was kept
  // or dropped, and a format change must not reset the count.
  EXPECT_EQ(stage.getStatistics().inputCount, 400u);
}

}  // namespace audio_output_test
