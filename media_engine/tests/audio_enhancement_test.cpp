// The audio enhancement wrapper, the enhancement stage and the empty
// enhancement stage, against a scripted library (the real one for the
// pass-through resampling).

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/src/Audio/AudioEnhancement/AudioEnhancementProcessor.h"
#include "media_engine/src/Audio/AudioEnhancement/EmptyAEProcessor.h"
#include "media_engine/tests/AudioSendTestSupport.h"
#include "media_engine/tests/FakeAudioEnhancementLibrary.h"

namespace {

using KZAF::AudioEnhancement;
using KZAF::AudioEnhancementProcessor;

// Shared by the microphone, speaker and output sides in the wrapper tests. At this format 10 ms is
// 480 samples or 960 bytes, the size used in the calls below.
const PCMFormat kMono48k{PCM_FORMAT_PCM, 48000, 1, PcmFormat_DefaultChannelMask(1), 16, 16};

AudioEnhancementConfig zeroConfig() {
  AudioEnhancementConfig c;
  // Clearing the whole record turns the optional features off and empties the paths, so a test
  // sees just the fields it sets itself.
  std::memset(&c, 0, sizeof(c));
  c.sampleRate = 48000;
  c.frameLen = 10;
  return c;
}

// Keeps the reports in order of arrival, so a test can check both that a value was reported and
// that it was not repeated.
class RecordingCallback : public KZAF::AudioEnhancementCallback {
 public:
  void onHowlingDetected(bool howling) override { howlings.push_back(howling); }
  void onSetMicVolumeRequest(float volumeDb) override { volumes.push_back(volumeDb); }
  void onMicArrayBestMicChanged(int bestMic) override { bestMics.push_back(bestMic); }
  std::vector<bool> howlings;
  std::vector<float> volumes;
  std::vector<int> bestMics;
};

// --- the wrapper ---------------------------------------------------------------

class AudioEnhancementWrapperTest : public ::testing::Test {
 protected:
  // The scripted library keeps its state outside the fixture, so counts and scripted results would
  // otherwise leak from one test into the next.
  void SetUp() override { aefake::reset(); }
  KZPLAT::ManualClock _clock;
};

// A pull takes 960-byte frames until the capacity or the library runs out. Capacity 1919 holds one
// whole frame, so one call is made; 959 holds none, so the library is not asked at all. With one
// frame ready and room for two, the second call finds nothing but still counts, which gives 960
// bytes and 2 calls.
TEST_F(AudioEnhancementWrapperTest, OutputPullTakesWholeFramesThatFitTheCapacity) {
  struct Case {
    uint32_t capacity;
    int ready;
    uint32_t used;
    int processCalls;
  } cases[] = {
      {1920, 5, 1920, 2}, {1919, 5, 960, 1}, {959, 5, 0, 0}, {1920, 1, 960, 2}, {1920, 0, 0, 1},
  };
  for (const Case& c : cases) {
    aefake::reset();
    AudioEnhancement ae(kMono48k, kMono48k, kMono48k, zeroConfig(), aefake::library());
    aefake::state().readyFrames = c.ready;
    aefake::state().readyTimestamp = 1234567;
    std::vector<uint8_t> buffer(1920);
    // Starts at a wrong value to show that getOutData sets the size even when it delivers nothing.
    uint32_t used = 99;
    int64_t ts = 0;
    ae.getOutData(buffer.data(), c.capacity, used, ts);
    EXPECT_EQ(used, c.used) << c.capacity << "/" << c.ready;
    EXPECT_EQ(aefake::state().processCalls, c.processCalls) << c.capacity << "/" << c.ready;
    EXPECT_EQ(ts, c.used ? 1234567 : 0);
  }
}

TEST_F(AudioEnhancementWrapperTest, UnexpectedFrameSizeStopsThePullWithAnError) {
  KZPLAT::LogCapture log;
  AudioEnhancement ae(kMono48k, kMono48k, kMono48k, zeroConfig(), aefake::library());
  aefake::state().readyFrames = 2;
  // The library reports 441 samples where 10 ms at 48 kHz needs 480. Two frames are ready, so the
  // single process call checked below shows that the pull stops at the first bad one.
  aefake::state().outFrameCount = 441;
  std::vector<uint8_t> buffer(1920);
  uint32_t used = 0;
  int64_t ts = 0;
  ae.getOutData(buffer.data(), 1920, used, ts);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(aefake::state().processCalls, 1);
  EXPECT_TRUE(log.contains("Audio:: AudioEnhancement::getOutData error, numSamples:441, frameSize:480"));
}

TEST_F(AudioEnhancementWrapperTest, FailedCreationIgnoresEveryCall) {
  KZPLAT::LogCapture log;
  aefake::state().failCreate = true;
  AudioEnhancementConfig config = zeroConfig();
  // Both options would make a working instance accept speaker data and start its streams, so the
  // empty records at the end come from the failed creation and not from a disabled feature.
  config.echoCancellation = 1;
  config.howlingControl = 1;
  {
    AudioEnhancement ae(kMono48k, kMono48k, kMono48k, config, aefake::library());
    EXPECT_FALSE(ae.hasInstance());
    EXPECT_TRUE(log.contains("Audio:: AudioEnhancement construct failed"));
    // The failed handle is passed to the library's delete once as null. The fake counts this apart
    // from real deletes, which stay at 0 even after the wrapper is gone.
    EXPECT_EQ(aefake::state().nullDeletes, 1);
    std::vector<int16_t> pcm(480, 100);
    ae.putMicData(pcm.data(), 960, 0);
    ae.putSpkData(pcm.data(), 960, 0);
    uint32_t used = 7;
    int64_t ts = 0;
    ae.getOutData(pcm.data(), 960, used, ts);
    ae.enableMicHowling(true);
    ae.resetAE();
    float gain = 0;
    EXPECT_EQ(used, 0u);
    EXPECT_FALSE(ae.getMicGainRequest(gain));
    EXPECT_EQ(ae.getMicArrayBestChannel(), -1);
    EXPECT_EQ(ae.getHowlingFlags(), 0);
    EXPECT_FALSE(ae.needsQueueReset());
    EXPECT_TRUE(log.contains("Audio:: reset AE: invalid handler"));
  }
  // Checked after the inner block so that the wrapper's destructor is covered too.
  EXPECT_TRUE(aefake::state().micTimestamps.empty());
  EXPECT_TRUE(aefake::state().spkTimestamps.empty());
  EXPECT_TRUE(aefake::state().startedMasks.empty());
  EXPECT_EQ(aefake::state().processCalls, 0);
  EXPECT_EQ(aefake::state().deletes, 0);
}

// Speaker data is passed on when echo cancellation is not 0 or howling control is on. Howling
// control also starts both streams while the wrapper is built, recorded as masks 1 and 2.
TEST_F(AudioEnhancementWrapperTest, SpeakerDataReachesTheLibraryOnlyWhenSomethingNeedsIt) {
  struct Case {
    int aec;
    bool howlingControl;
    bool passed;
  } cases[] = {{0, false, false}, {1, false, true}, {2, false, true}, {0, true, true}};
  for (const Case& c : cases) {
    aefake::reset();
    AudioEnhancementConfig config = zeroConfig();
    config.echoCancellation = c.aec;
    config.howlingControl = c.howlingControl;
    AudioEnhancement ae(kMono48k, kMono48k, kMono48k, config, aefake::library());
    std::vector<int16_t> pcm(480, 100);
    ae.putSpkData(pcm.data(), 960, 5);
    EXPECT_EQ(aefake::state().spkTimestamps.size(), c.passed ? 1u : 0u) << c.aec << c.howlingControl;
    EXPECT_EQ(aefake::state().startedMasks, c.howlingControl ? std::vector<int>({1, 2}) : std::vector<int>());
  }
}

TEST_F(AudioEnhancementWrapperTest, ProgressLinesAreRateLimitedWithTheirCounts) {
  KZPLAT::LogCapture log;
  AudioEnhancement ae(kMono48k, kMono48k, kMono48k, zeroConfig(), aefake::library());
  std::vector<int16_t> pcm(480, 100);
  ae.putMicData(pcm.data(), 960, 0);
  EXPECT_EQ(log.count("putMicData success, bytes=960, times=1, timespan=0ms"), 1u);
  // These four calls end at 4000 ms, still inside the five-second interval, so they are counted
  // but write nothing.
  for (int i = 0; i < 4; ++i) {
    _clock.advanceMs(1000);
    ae.putMicData(pcm.data(), 960, 0);
  }
  EXPECT_EQ(log.count("putMicData success"), 1u);
  _clock.advanceMs(1000);
  ae.putMicData(pcm.data(), 960, 0);
  // The count covers the calls since the last line: the four silent ones and this one.
  EXPECT_EQ(log.count("putMicData success, bytes=960, times=5, timespan=5000ms"), 1u);

  // Failures have their own count and a shorter interval. Two failures at the same moment give one
  // line, and the third, 1000 ms later, reports 2: the silent one and itself.
  aefake::state().putResult = static_cast<HRESULT>(0x80004005);
  ae.putMicData(pcm.data(), 960, 0);
  ae.putMicData(pcm.data(), 960, 0);
  EXPECT_EQ(log.count("putMicData failed, hr=0x80004005, times=1"), 1u);
  _clock.advanceMs(1000);
  ae.putMicData(pcm.data(), 960, 0);
  EXPECT_EQ(log.count("putMicData failed, hr=0x80004005, times=2, timespan=1000ms"), 1u);
}

TEST_F(AudioEnhancementWrapperTest, LibraryLinesMapToProgramLevels) {
  KZPLAT::LogCapture log;
  const int before = KZPLAT::getLogLevel();
  KZPLAT::setLogLevel(3);
  // Six levels go in, but -1 and 4 lie outside the library's range, so four lines must come out.
  for (int level = -1; level <= 4; ++level) AudioEnhancement::logRoute(level, "route %d", level);
  // Restored before the assertions, so a failed one cannot leave the changed level to later tests.
  KZPLAT::setLogLevel(before);
  const int expected[] = {KZPLAT::kLogDebug, KZPLAT::kLogInfo, KZPLAT::kLogWarning, KZPLAT::kLogError};
  std::vector<KZPLAT::LogCapture::Line> lines;
  for (const auto& line : log.lines()) {
    // The capture may hold other lines too, so those of this test are picked by their text.
    if (line.text.find("Audio:: route ") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 4u);
  for (int level = 0; level < 4; ++level) {
    EXPECT_EQ(lines[level].tag, "ME");
    EXPECT_EQ(lines[level].level, expected[level]);
    EXPECT_NE(lines[level].text.find("Audio:: route " + std::to_string(level)), std::string::npos);
  }
}

// --- the enhancement stage -------------------------------------------------------

class AudioEnhancementProcessorTest : public ::testing::Test {
 protected:
  // The engine settings are a singleton and the library's script is global, so both return to a
  // known state before a stage reads them. The feature mask 0x4 with echo cancellation off is
  // enough for an instance, and in this mode a microphone frame alone creates it, with no wait for
  // speaker audio.
  void SetUp() override {
    KZME::EngineConfig::resetForTest();
    aefake::reset();
    // lastClippingTime uses 0 for no clipping so far; a current time far from 0 keeps a real time
    // apart from that.
    _clock.advanceMs(100000);
    KZME::EngineConfig& ec = KZME::EngineConfig::getInstance();
    ec.setAECMode(0);
    ec.setAEFeatures(0x4);
    ec.setArrayProcess(0, -1);
  }
  void TearDown() override {
    // The stage goes first, while the callback and collector it reports to still exist.
    _stage.reset();
    KZME::EngineConfig::resetForTest();
  }

  // Settings a test wants in the first instance belong before this call or before the first
  // frames. The new stage is built before the assignment destroys the old one, so for a moment
  // both exist.
  AudioEnhancementProcessor& make(int aeCase = 1, bool bypass = false) {
    _stage = std::make_unique<AudioEnhancementProcessor>(&_callback, "mic0", bypass, aeCase, &aefake::library());
    _collector.attachTo(_stage.get());
    return *_stage;
  }
  // A 10 ms microphone frame at 48 kHz (channels interleaved), pts ts ms.
  void mic(uint64_t ts, int16_t value = 100, uint32_t channels = 1, uint32_t rate = 48000) {
    // A rate divided by 100 is 10 ms, so 48000 Hz gives 480 samples per channel, and stereo a
    // vector of 960.
    const auto s = aetest::pcmSample(std::vector<int16_t>(rate / 100 * channels, value), rate, ts, -1, channels);
    // Calls the processing method directly, so the work is done on the test's thread and its
    // effects are visible on return. The test of the started stage uses putData and the queue
    // instead.
    _stage->onProcessData(s, "mic0");
  }
  // The producer name sends the frame down the speaker path. The default of 960 samples is 20 ms,
  // twice the length of a microphone frame.
  void speaker(uint64_t ts, int16_t value, uint32_t samples = 960) {
    _stage->onProcessData(aetest::pcmSample(std::vector<int16_t>(samples, value), 48000, ts), KZAF::kSpeakerProducerName);
  }

  KZPLAT::ManualClock _clock;
  RecordingCallback _callback;
  aetest::Collector _collector;
  std::unique_ptr<AudioEnhancementProcessor> _stage;
};

// Compares field by field: a failure names the field, and padding or bytes behind the end of a
// path cannot cause a false mismatch. A field added to the record is not checked until it gets a
// line here.
void expectConfigEq(const AudioEnhancementConfig& a, const AudioEnhancementConfig& e, const std::string& label) {
// The argument is also turned into text, so the message shows the field's name.
#define AE_FIELD(f) EXPECT_EQ(a.f, e.f) << label << " field " #f
  AE_FIELD(sampleRate);
  AE_FIELD(frameLen);
  AE_FIELD(windowType);
  AE_FIELD(echoCancellation);
  AE_FIELD(echoSuppression);
  AE_FIELD(esDtMode);
  AE_FIELD(timestampProcess);
  AE_FIELD(stereoOutput);
  AE_FIELD(lowCut);
  AE_FIELD(longEchoLength);
  AE_FIELD(spkHistoryLen);
  AE_FIELD(streamAlign);
  AE_FIELD(driven);
  AE_FIELD(readInitDelay);
  AE_FIELD(initDelay);
  AE_FIELD(noiseSuppression);
  AE_FIELD(noiseControl);
  AE_FIELD(digitalAgc);
  AE_FIELD(drc);
  AE_FIELD(analogAgc);
  AE_FIELD(micFixedGain);
  AE_FIELD(arrayOption);
  AE_FIELD(arrayProcessingMode);
  AE_FIELD(arrayProcessingParam);
  AE_FIELD(beamformerType);
  AE_FIELD(arrayGeometry);
  AE_FIELD(arrayGeometryTable);
  AE_FIELD(dcRemoval);
  AE_FIELD(howlingControl);
  AE_FIELD(clockDrift);
  AE_FIELD(spkSampleRate);
  AE_FIELD(wpeEnabled);
  AE_FIELD(wpeMode);
  AE_FIELD(parallelEchoCancel);
  // The paths are character arrays, so they are compared as text and not by address.
  EXPECT_STREQ(a.loggingPath, e.loggingPath) << label;
  EXPECT_STREQ(a.configPath, e.configPath) << label;
  AE_FIELD(lowFreqHz);
  AE_FIELD(highFreqHz);
  AE_FIELD(forthDelay);
  AE_FIELD(backDelay);
  AE_FIELD(resetAEbyQS);
  AE_FIELD(hitCountThresQS);
  AE_FIELD(weightQS);
  AE_FIELD(resetAEbyEDS);
  AE_FIELD(hitCountTimesEDS);
#undef AE_FIELD
}

TEST_F(AudioEnhancementProcessorTest, ResetFillsTheConfigurationRecordFromTheEngineSettings) {
  KZME::EngineConfig& ec = KZME::EngineConfig::getInstance();
  // The settings are made before the stage exists, so the first instance is built from all of
  // them.
  ec.setAECMode(2);
  ec.setAEFeatures(0x187fe);
  ec.setAEInitDelay(40);
  ec.setArrayProcess(1, 1);
  ec.setFilterBankDelayMode(2);
  ec.setSpkSampleRate(4799900);
  ec.setMicFixedGain(6);
  ec.setAELoggingFolder("/tmp/aelog");
  ec.setAudioConfigPath("/tmp/aecfg");
  ec.setAudioEnhancementConfig(
      R"({"enableSpeechRecognition":1,"spkHistoryLen":300,"drivenByMic":1,"initDelayOption":2,)"
      R"("enableAnalogAGC":1,"BeamformingMethod":1,"enabledDcRemove":1,"dereverbMode":2,"lowUsedBand":50,)"
      R"("highUsedBand":16000,"forthDelay":7,"backDelay":9,"resetAEByMicSpkQueueStatus":1,)"
      R"("hitCountThreshold":11,"thresWeight":13})");
  make(1);
  // With echo cancellation on, the instance needs the formats of both sides, so it takes this
  // frame and the speaker frame to create it, and it is created once.
  mic(1000, 100, 2);
  speaker(1000, 5);
  ASSERT_EQ(aefake::state().creates, 1);
  AudioEnhancementConfig e;
  // Fields not set below are expected to be 0, so the comparison also catches a setting that lands
  // in the wrong field, such as lowCut or clockDrift.
  std::memset(&e, 0, sizeof(e));
  e.sampleRate = 48000;
  e.frameLen = 10;
  e.windowType = 2;
  e.echoCancellation = 2;
  e.echoSuppression = e.esDtMode = e.timestampProcess = e.stereoOutput = e.longEchoLength = 1;
  // From here the values come partly from the JSON text, such as this 300, and partly from the
  // setters, such as the initial delay of 40.
  e.spkHistoryLen = 300;
  e.streamAlign = 2;
  e.driven = e.readInitDelay = 1;
  e.initDelay = 40;
  e.noiseSuppression = e.noiseControl = e.digitalAgc = e.drc = e.analogAgc = 1;
  e.micFixedGain = 6;
  e.arrayProcessingMode = 1;
  e.arrayProcessingParam = 1;
  e.beamformerType = 1;
  e.dcRemoval = e.howlingControl = 1;
  e.spkSampleRate = 4799900;
  e.wpeEnabled = 1;
  e.wpeMode = 2;
  std::strcpy(e.loggingPath, "/tmp/aelog");
  std::strcpy(e.configPath, "/tmp/aecfg");
  e.lowFreqHz = 50;
  e.highFreqHz = 16000;
  e.forthDelay = 7;
  e.backDelay = 9;
  e.resetAEbyQS = 1;
  e.hitCountThresQS = 11;
  e.weightQS = 13;
  expectConfigEq(aefake::state().config, e, "all set");
  // The microphone format follows the stereo input, while the output stays at 48 kHz.
  EXPECT_EQ(aefake::state().mic.numChannels, 2u);
  EXPECT_EQ(aefake::state().out.sampleRate, 48000u);
}

TEST_F(AudioEnhancementProcessorTest, SecondEnhancementCaseForcesEchoCancellationAndDropsTheRest) {
  KZPLAT::LogCapture log;
  KZME::EngineConfig& ec = KZME::EngineConfig::getInstance();
  // Echo cancellation is switched off here, yet the record below expects 1: case 2 overrides the
  // mode. Of the many feature bits set in the mask, the timestamp flag is what remains in the
  // expected record.
  ec.setAECMode(0);
  ec.setAEFeatures(0x183fe);
  ec.setAEInitDelay(0);
  ec.setArrayProcess(2, 0);
  ec.setFilterBankDelayMode(0);
  ec.setSpkSampleRate(0);
  ec.setMicFixedGain(0);
  // Too long for the record's path field. The path is left empty instead of being cut, and the log
  // line gives the length.
  ec.setAELoggingFolder(std::string(600, 'x'));
  make(2);
  mic(1000);
  speaker(1000, 5);
  ASSERT_EQ(aefake::state().creates, 1);
  AudioEnhancementConfig e;
  std::memset(&e, 0, sizeof(e));
  e.sampleRate = 48000;
  e.frameLen = 10;
  e.echoCancellation = 1;
  e.timestampProcess = 1;
  // No JSON text was set in this test, so this and the -1 values below, like the band of 100 to
  // 20000 Hz, are what absent keys yield.
  e.spkHistoryLen = -1;
  e.streamAlign = 2;
  e.readInitDelay = 1;  // no console option: the configuration file decides
  e.lowFreqHz = 100;
  e.highFreqHz = 20000;
  e.forthDelay = e.backDelay = -1;
  e.hitCountThresQS = e.weightQS = -1;
  expectConfigEq(aefake::state().config, e, "aeCase 2");
  EXPECT_TRUE(log.contains("reset, logging path (" + std::string(600, 'x') + ") is too long (600)"));
}

TEST_F(AudioEnhancementProcessorTest, SpeakerFramesBeforeTheFirstMicrophoneKeepTheLast40Ms) {
  // With echo cancellation on, a microphone frame alone cannot create the instance, so speaker
  // frames are held until both formats are known and a microphone frame arrives.
  KZME::EngineConfig::getInstance().setAECMode(1);
  make();
  mic(0);  // the format; the instance waits for the speaker format
  // Ten frames with timestamps 1000 to 1180 and values 1 to 10. Those older than 40 ms before the
  // newest are dropped, so 1140, 1160 and 1180 remain, with the values 8, 9 and 10.
  for (int i = 0; i < 10; ++i) speaker(1000 + i * 20, static_cast<int16_t>(i + 1));
  EXPECT_EQ(_stage->pendingSpeakerFramesForTest(), 3u);
  EXPECT_TRUE(aefake::state().spkTimestamps.empty());
  mic(1200);
  EXPECT_EQ(aefake::state().firstSpkSamples, std::vector<int16_t>({8, 9, 10}));
  // The library counts time in units of 100 ns: 1140 ms becomes 11400000. The held frames are
  // delivered once the microphone frame at 1200 comes in.
  EXPECT_EQ(aefake::state().spkTimestamps, std::vector<int64_t>({11400000, 11600000, 11800000}));
  // The first microphone frame, at 0, is missing here: it supplied the format but came before
  // there was an instance to take it.
  EXPECT_EQ(aefake::state().micTimestamps, std::vector<int64_t>({12000000}));
  speaker(1220, 11);
  // Once microphone audio flows, a speaker frame goes straight to the library.
  EXPECT_EQ(aefake::state().firstSpkSamples.back(), 11);
}

// Two thresholds apply: a frame counts as clipped from six loud samples in a row in one channel,
// and the log line needs 60 such frames in a window of 200.
TEST_F(AudioEnhancementProcessorTest, ClippingNeedsARunOfSixAndSixtyFramesPerWindow) {
  make();
  auto clipped = [](int run) {
    std::vector<int16_t> pcm(960, 0);  // stereo: the run sits in the right channel
    // Odd indexes belong to the right channel, and the left samples between them stay 0. A search
    // that ignored the channels would see no run at all.
    for (int i = 0; i < run; ++i) pcm[10 + 2 * i + 1] = 32000;
    return aetest::pcmSample(pcm, 48000, 0, -1, 2);
  };
  mic(0, 100, 2);
  mic(10, 100, 2);  // an instance from here
  _stage->onProcessData(clipped(5), "mic0");
  KZME::AudioEnhancementStatistics stats;
  _stage->getStatistics(stats);
  // A run of five leaves the time at 0.
  EXPECT_EQ(stats.lastClippingTime, 0u);
  _stage->onProcessData(clipped(6), "mic0");
  _stage->getStatistics(stats);
  // The manual clock stands still between the frame and this check, so the times can be compared
  // exactly.
  EXPECT_EQ(stats.lastClippingTime, KZPLAT::currentTimeMs());

  for (int clippedInWindow : {59, 60}) {
    aefake::reset();
    // A new stage starts with empty counters, so the frames sent above or in the previous round do
    // not add to this window.
    make();
    KZPLAT::LogCapture log;
    for (int i = 0; i < 200; ++i) {
      // Frames 1 to n are clipped, which gives exactly 59 or 60 of the 200.
      if (i >= 1 && i <= clippedInWindow) {
        _stage->onProcessData(clipped(8), "mic0");
      } else {
        mic(i * 10, 100, 2);
      }
    }
    EXPECT_EQ(log.count("Audio:: mic clipped"), clippedInWindow == 60 ? 1u : 0u) << clippedInWindow;
  }
}

TEST_F(AudioEnhancementProcessorTest, OutputFramesCarryTheOutputFormatAndAreSilencedWhenMuted) {
  make();
  mic(500);
  auto out = _collector.samples();
  ASSERT_EQ(out.size(), 1u);
  auto* p = out[0]->getParam<KZME::AudioSampleParam>();
  EXPECT_EQ(out[0]->getUsedSize(), 960u);
  EXPECT_TRUE(PcmFormat_Equal(&p->format, &kMono48k));
  EXPECT_EQ(p->pts_ms, 500u);
  EXPECT_EQ(p->vad, -1);
  // The scripted library fills its output with 1000, so this value, unlike the 100 sent in, proves
  // that the sound came from the library.
  EXPECT_EQ(aetest::samplesOf(out[0])[0], 1000);
  // The mean square of the output is 1000 squared, and the first frame enters the level with a
  // weight of 0.2: 10 * log10(200001) is about 53.01, cut to 53.
  EXPECT_EQ(_stage->getOutEnergy(), static_cast<int>(10 * std::log10(0.2 * 1e6 + 1)));

  _stage->setMute(true);
  mic(510);
  out = _collector.samples();
  ASSERT_EQ(out.size(), 2u);
  // Silence is known to hold no voice, so vad becomes 0, where the frame before left it at -1 for
  // undecided.
  EXPECT_EQ(out[1]->getParam<KZME::AudioSampleParam>()->vad, 0);
  EXPECT_EQ(aetest::samplesOf(out[1]), std::vector<int16_t>(480, 0));
  // Muting also tells the library that the stream with mask 1, the microphone, has stopped.
  EXPECT_EQ(aefake::state().stoppedMasks, std::vector<int>({1}));

  // The engine's entry time goes with the sound: the send stage times its
  // packets from it (without it none was timed).
  auto stamped = aetest::pcmSample(std::vector<int16_t>(480, 100), 48000, 520);
  stamped->getParam<KZME::AudioSampleParam>()->rxTs = 7777;
  _stage->onProcessData(stamped, "mic0");
  out = _collector.samples();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2]->getParam<KZME::AudioSampleParam>()->pts_ms, 520u);
  EXPECT_EQ(out[2]->getParam<KZME::AudioSampleParam>()->rxTs, 7777u);
}

TEST_F(AudioEnhancementProcessorTest, HowlingIsReportedAfterFiftyOneHitsAndEndsOnce) {
  make();
  // Creates the instance first, so that switching the detection on has something to act on.
  mic(0);
  _stage->enableMicHowlingDetection(true);
  aefake::state().howlingState = 1;
  // Fifty frames with howling are one short of a report; the frame at 600 is the fifty-first.
  for (int i = 0; i < 50; ++i) mic(10 + i * 10);
  EXPECT_TRUE(_callback.howlings.empty());
  mic(600);
  EXPECT_EQ(_callback.howlings, std::vector<bool>({true}));
  // Fifty more hits bring no second report, since the state is already on. The 51 frames without
  // howling that follow end it, which is reported once as false.
  for (int i = 0; i < 101; ++i) {
    aefake::state().howlingState = i < 50 ? 1 : 0;
    mic(1000 + i * 10);
  }
  EXPECT_EQ(_callback.howlings, std::vector<bool>({true, false}));
  // A long quiet stretch must not repeat the end.
  for (int i = 0; i < 250; ++i) mic(3000 + i * 10);
  EXPECT_EQ(_callback.howlings, std::vector<bool>({true, false}));
  KZME::AudioEnhancementStatistics stats;
  _stage->getStatistics(stats);
  // The statistic counts the start of howling and not its end, so the two callbacks above make 1.
  EXPECT_EQ(stats.numHowlingsReported, 1u);
}

TEST_F(AudioEnhancementProcessorTest, BestMicrophoneSwitchesOnlyAfterBothHoldsExpire) {
  KZME::EngineConfig::getInstance().setArrayProcess(2, -1);
  make();
  aefake::state().bestChannel = 0;
  mic(0, 100, 2);
  mic(10, 100, 2);
  // The first choice is reported at once; the holds apply to a later change.
  EXPECT_EQ(_callback.bestMics, std::vector<int>({0}));
  aefake::state().bestChannel = 1;
  // These frames reach a timestamp of 2020, and the change to channel 1 is still held back.
  for (int i = 0; i < 201; ++i) mic(20 + i * 10, 100, 2);
  EXPECT_EQ(_callback.bestMics, std::vector<int>({0}));
  // The test's clock never moves here, so it is the jump in the frame's timestamp to 5000 that
  // ends the wait.
  mic(5000, 100, 2);
  EXPECT_EQ(_callback.bestMics, std::vector<int>({0, 1}));
}

TEST_F(AudioEnhancementProcessorTest, MicGainRequestGoesToTheOwnerOnlyForAnalogVolumeDevices) {
  make();
  mic(0);
  // The request stands in the library from here on, but without a device known to have analog
  // volume it is not passed to the owner.
  aefake::state().gainPending = true;
  aefake::state().gain = 3.5f;
  mic(10);
  EXPECT_TRUE(_callback.volumes.empty());
  KZME::AudioDeviceInfo device;
  device.analogVolumeSupport = true;
  _stage->setAudioDeviceParam(KZME::kAudioDeviceCapture, device);
  mic(20);
  // The volume arrives once, and the library is told in turn, through hardwareGain, that the
  // device has such a control.
  EXPECT_EQ(_callback.volumes, std::vector<float>({3.5f}));
  EXPECT_EQ(aefake::state().micInfo.hardwareGain, 1);
}

TEST_F(AudioEnhancementProcessorTest, FeatureChangesRecreateCloseOrLeaveTheInstance) {
  make();
  mic(0);
  ASSERT_EQ(aefake::state().creates, 1);
  _stage->setAudioFeatures(0, 0x4, 120);  // only the delay differs: ignored
  EXPECT_EQ(aefake::state().creates, 1);
  // The mask goes from 0x4 to 0x6, and the added bit turns on digitalAgc. The new mask needs a new
  // instance, so the creation count rises to 2.
  _stage->setAudioFeatures(0, 0x6, 0);
  EXPECT_EQ(aefake::state().creates, 2);
  EXPECT_EQ(aefake::state().config.digitalAgc, 1);
  _stage->setAudioFeatures(0, 0, 0);
  EXPECT_FALSE(_stage->hasInstanceForTest());
  // Removes the library's output, so the check below sees just the frame passed through.
  _collector.clear();
  mic(100, 321);  // passes through unchanged, 10 ms earlier
  auto out = _collector.samples();
  ASSERT_EQ(out.size(), 1u);
  // A frame passed through is stamped 10 ms earlier than its input, so 100 becomes 90.
  EXPECT_EQ(out[0]->getParam<KZME::AudioSampleParam>()->pts_ms, 90u);
  EXPECT_EQ(aetest::samplesOf(out[0]), std::vector<int16_t>(480, 321));
  _stage->setAudioFeatures(0, 0x4, 0);
  // The instance is back without another microphone frame: the stage already knows the formats and
  // creates it inside the call.
  EXPECT_EQ(aefake::state().creates, 3);
}

TEST_F(AudioEnhancementProcessorTest, WithoutInstanceMicrophoneFramesAreResampledTo48k) {
  // An empty feature mask with echo cancellation off means that no instance is made, which the
  // creation count at the end confirms.
  KZME::EngineConfig::getInstance().setAEFeatures(0);
  make();
  std::vector<int16_t> all;
  for (int i = 0; i < 10; ++i) {
    // Each block is 10 ms at 16 kHz, and the last argument of tone() continues the wave where the
    // previous block ended. The producer name is not the speaker's, so the frame counts as
    // microphone audio.
    _stage->onProcessData(aetest::pcmSample(aetest::tone(160, 1000, 8000, 16000, i * 160), 16000, 100 + i * 10), "m");
  }
  for (const auto& s : _collector.samples()) {
    EXPECT_EQ(s->getParam<KZME::AudioSampleParam>()->format.sampleRate, 48000u);
    const auto v = aetest::samplesOf(s);
    all.insert(all.end(), v.begin(), v.end());
  }
  // Ten blocks are 100 ms, or 4800 samples at 48 kHz. The tolerance covers samples that the
  // resampler still holds or adds at its edges.
  EXPECT_NEAR(double(all.size()), 4800.0, 100.0);
  EXPECT_EQ(_collector.samples()[0]->getParam<KZME::AudioSampleParam>()->pts_ms, 90u);
  EXPECT_EQ(aefake::state().creates, 0);
}

// Points are separated by semicolons, each a frequency and a gain split by a comma. An entry that
// is empty, has too many parts or holds no number is skipped without losing the rest: of
// "100,2.5;bad;200,1,3;;300,1" the points at 100 and 300 remain.
TEST_F(AudioEnhancementProcessorTest, EqualizerTextsBecomePointLists) {
  struct Case {
    std::string text;
    std::vector<std::pair<uint32_t, float>> points;
  } cases[] = {
      {"", {}},
      {"100,2.5;1000,-3", {{100, 2.5f}, {1000, -3.0f}}},
      {"100,2.5;bad;200,1,3;;300,1", {{100, 2.5f}, {300, 1.0f}}},
      {"abc,1;50,x;60,-1.5", {{60, -1.5f}}},
  };
  for (const Case& c : cases) {
    aefake::reset();
    // Set before the stage is made, so the first instance receives it.
    KZME::EngineConfig::getInstance().setAudioEqualizerConfig(c.text);
    make();
    mic(0);
    // The library is called once even for an empty text and then gets an empty list.
    ASSERT_EQ(aefake::state().equalizerCalls, 1) << c.text;
    const auto& got = aefake::state().equalizer;
    ASSERT_EQ(got.size(), c.points.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].frequency, c.points[i].first) << c.text;
      EXPECT_FLOAT_EQ(got[i].gain, c.points[i].second) << c.text;
    }
  }
}

TEST_F(AudioEnhancementProcessorTest, DeviceEventsAndEventTextsReachTheInstance) {
  make();
  mic(0);
  KZME::AudioDeviceEvent event{true, false, 0.5f, -6.0f, 0.25f};
  // The same event goes to both devices. The change mask tells them apart: 1 for capture, filling
  // the microphone part, and 2 for render, filling the speaker part.
  _stage->notifyAudioDeviceEvent(KZME::kAudioDeviceCapture, event);
  _stage->notifyAudioDeviceEvent(KZME::kAudioDeviceRender, event);
  ASSERT_EQ(aefake::state().events.size(), 2u);
  EXPECT_EQ(aefake::state().events[0].changeMask, 1);
  EXPECT_FLOAT_EQ(aefake::state().events[0].mic.sessionVolume, 0.25f);
  EXPECT_EQ(aefake::state().events[1].changeMask, 2);
  EXPECT_EQ(aefake::state().events[1].spk.endpointMute, 1);
  // The speaker's session volume stays 0 although the event carries 0.25, a value that reaches the
  // microphone part alone.
  EXPECT_FLOAT_EQ(aefake::state().events[1].spk.sessionVolume, 0.0f);

  KZPLAT::LogCapture log;
  // Stopping the microphone is recorded with mask 1 and starting the speaker with mask 2. The
  // unknown text changes nothing and is just logged.
  for (const char* text : {"microphone mute", "speaker unmute", "gibberish"}) _stage->setAudioEvent(text);
  EXPECT_EQ(aefake::state().stoppedMasks, std::vector<int>({1}));
  EXPECT_EQ(aefake::state().startedMasks, std::vector<int>({2}));
  EXPECT_TRUE(log.contains("handleSetAudioEvent, unknown:gibberish"));
}

TEST_F(AudioEnhancementProcessorTest, StartedStageProcessesOnItsQueueAndDropsDrcBeforeStart) {
  KZPLAT::LogCapture log;
  make();
  // Comes before start(), so it is dropped: the record at the end holds 4 and not 3.
  _stage->setAudioInDRCParam(3);
  _stage->start();
  // Another thread reads the output energy while the queue writes it.
  std::atomic<bool> reading{true};
  std::atomic<int> lastEnergy{0};
  std::thread reader([&] {
    while (reading.load()) lastEnergy = _stage->getOutEnergy();
  });
  // Goes through putData, so the frames are processed on the stage's own queue and the test has to
  // wait for the results.
  for (int i = 0; i < 5; ++i) _stage->putData(aetest::pcmSample(std::vector<int16_t>(480, 7), 48000, i * 10), "mic0");
  _stage->setAudioInDRCParam(4);
  // Waits for both threads: all five frames collected, and the reader having seen a level above 0.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return _collector.count() == 5 && lastEnergy.load() > 0; }));
  reading = false;
  // The reader uses the stage through a plain pointer, so it has to end before the stage is
  // stopped and destroyed.
  reader.join();
  // The setting is handled later on the queue; its log line shows that this has happened before
  // stop() ends the processing.
  ASSERT_TRUE(log.waitFor("handleSetAudioInDRCParam, gain = 4"));
  _stage->stop();
  EXPECT_EQ(aefake::state().micTimestamps.size(), 5u);
  EXPECT_EQ(aefake::state().drcGains, std::vector<int>({4}));
}

// --- the empty enhancement stage ------------------------------------------------

TEST(EmptyAEProcessorTest, OutputFormatPassesUnchangedOthersAreResampled) {
  KZAF::EmptyAEProcessor stage("file1");
  aetest::Collector collector;
  collector.attachTo(&stage);
  // Already mono at 48 kHz, the output format, so there is nothing to convert.
  const auto same = aetest::pcmSample(std::vector<int16_t>(960, 5), 48000, 40);
  stage.putData(same, "file1");
  ASSERT_EQ(collector.count(), 1u);
  EXPECT_EQ(collector.samples()[0], same);  // the very sample: nothing allocated

  // 16 kHz then 32 kHz: each rate gets its own resampler, so 20 ms stays 20 ms.
  size_t total16 = 0;
  size_t total32 = 0;
  for (int i = 0; i < 10; ++i) {
    stage.putData(aetest::pcmSample(aetest::tone(320, 1000, 8000, 16000, i * 320), 16000, 60 + i * 20), "file1");
  }
  // Starts at 1 to leave out the sample passed through above, which is not resampled.
  for (size_t i = 1; i < collector.count(); ++i) total16 += collector.samples()[i]->getUsedSize();
  // Marks where the 32 kHz output begins, so the two rates are summed apart.
  const size_t before = collector.count();
  for (int i = 0; i < 10; ++i) {
    stage.putData(aetest::pcmSample(aetest::tone(640, 1000, 8000, 32000, i * 640), 32000, 260 + i * 20), "file1");
  }
  for (size_t i = before; i < collector.count(); ++i) total32 += collector.samples()[i]->getUsedSize();
  // Ten blocks of 20 ms are 200 ms: 9600 samples at 48 kHz, or 19200 bytes. A resampler kept from
  // 16 kHz would turn the 32 kHz input into about twice that.
  EXPECT_NEAR(double(total16), 19200.0, 400.0);
  EXPECT_NEAR(double(total32), 19200.0, 400.0);
  const auto last = collector.samples().back();
  EXPECT_EQ(last->getParam<KZME::AudioSampleParam>()->format.sampleRate, 48000u);
  // The last input was stamped 260 + 9 * 20 = 440. This stage keeps the time as it is, without the
  // 10 ms that the enhancement stage takes off when it has no instance.
  EXPECT_EQ(last->getParam<KZME::AudioSampleParam>()->pts_ms, 440u);
}

}  // namespace
