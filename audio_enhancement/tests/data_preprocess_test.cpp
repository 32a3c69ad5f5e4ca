#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "audio_enhancement/source/AELog.h"
#include "audio_enhancement/source/QueueManager.h"
#include "audio_enhancement/source/data_preprocess/data_preprocess.h"
#include "audio_enhancement/tests/AeLogCapture.h"
#include "audio_enhancement/tests/SignalKit.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"

namespace {

using KZPLAT::test::TempDir;

struct StageDeleter {
  void operator()(DataPreprocess* dp) const { DataPreprocess_Free(&dp); }
};
using StagePtr = std::unique_ptr<DataPreprocess, StageDeleter>;

// Mono float at 16 kHz in and out, 10-ms frames, a speaker path.
DataPreprocessSettings stageSettings(int sampleRate = 16000, int inRate = 16000) {
  DataPreprocessSettings s{};
  s.frameLen = 10;
  s.sampleRate = sampleRate;
  s.capacity = 6 * sampleRate / 100;
  s.useSpeaker = true;
  s.micChannels = 1;
  s.spkChannels = 1;
  s.micFormat = PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, inRate, 1);
  s.spkFormat = PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, inRate, 1);
  return s;
}

StagePtr makeStage(const DataPreprocessSettings& s) {
  DataPreprocess* dp = nullptr;
  EXPECT_EQ(DataPreprocess_Create(&dp, &s), S_OK);
  return StagePtr(dp);
}

int queued(const QueueManager* q) {
  int n = 0;
  QM_GetState(q, nullptr, &n, nullptr);
  return n;
}

// Reads one frame of each queue (speaker only with a speaker path).
HRESULT readFrames(DataPreprocess* dp, std::vector<float>& mic, std::vector<float>& spk, int64_t* micTs = nullptr,
                   int64_t* spkTs = nullptr) {
  const int n = dp->frameSamples;
  mic.resize(size_t(6 * n));
  spk.resize(size_t(6 * n));
  float* micBuffers[] = {mic.data()};
  float* spkBuffers[] = {spk.data()};
  HRESULT r = DataPreprocess_ReadMicFrame(dp, micBuffers, 1, n, 5 * n, micTs);
  if (r != S_OK || !dp->useSpeaker) return r;
  return DataPreprocess_ReadSpkFrame(dp, spkBuffers, 1, n, 5 * n, spkTs);
}

}  // namespace

TEST(DataPreprocess, Arguments) {
  DataPreprocessSettings s = stageSettings();
  DataPreprocess* dp = nullptr;
  EXPECT_EQ(DataPreprocess_Create(nullptr, &s), E_POINTER);
  EXPECT_EQ(DataPreprocess_Create(&dp, nullptr), E_POINTER);
  struct Bad {
    const char* name;
    void (*spoil)(DataPreprocessSettings&);
  };
  const Bad bad[] = {
      {"no frame", [](DataPreprocessSettings& c) { c.frameLen = 0; }},
      {"capacity below a frame", [](DataPreprocessSettings& c) { c.capacity = 100; }},
      {"nine channels", [](DataPreprocessSettings& c) { c.micChannels = 9; }},
      {"invalid mic format", [](DataPreprocessSettings& c) { c.micFormat.containerSize = 12; }},
      {"invalid speaker format", [](DataPreprocessSettings& c) { c.spkFormat.numChannels = 0; }},
      {"measured rate of 0", [](DataPreprocessSettings& c) { c.spkRateGiven = true; }},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    DataPreprocessSettings c = stageSettings();
    b.spoil(c);
    EXPECT_EQ(DataPreprocess_Create(&dp, &c), E_INVALIDARG);
    EXPECT_EQ(dp, nullptr);
  }

  StagePtr stage = makeStage(s);
  std::vector<float> buffer(160, 0.25f);
  uint32_t accepted = 7;
  EXPECT_EQ(DataPreprocess_HandleMicInput(stage.get(), nullptr, 160, 0, &accepted), E_POINTER);
  EXPECT_EQ(DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 160, 0, nullptr), E_POINTER);
  EXPECT_EQ(DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 0, 0, &accepted), S_OK);
  EXPECT_EQ(accepted, 0u);
  EXPECT_EQ(queued(stage->mic.queue), 0);

  std::vector<float> mic, spk;
  EXPECT_EQ(readFrames(stage.get(), mic, spk), QM_S_NOT_ENOUGH);
  bool micReady = true, spkReady = true;
  DataPreprocess_QueuesReady(stage.get(), &micReady, &spkReady);
  EXPECT_FALSE(micReady);
  EXPECT_FALSE(spkReady);
  EXPECT_EQ(DataPreprocess_Align(stage.get()), E_FAIL);  // nothing to align with

  float* buffers[] = {mic.data(), mic.data()};
  EXPECT_EQ(DataPreprocess_ReadMicFrame(stage.get(), buffers, 2, 160, 800, nullptr), E_INVALIDARG);
  EXPECT_EQ(DataPreprocess_ReadMicFrame(stage.get(), buffers, 1, 320, 1600, nullptr), E_INVALIDARG);

  s.useSpeaker = false;
  StagePtr micOnly = makeStage(s);
  EXPECT_EQ(DataPreprocess_HandleSpkInput(micOnly.get(), buffer.data(), 160, 0, &accepted), DATA_PREPROCESS_S_NO_SPEAKER);
  EXPECT_EQ(DataPreprocess_HandleSpkInput(micOnly.get(), nullptr, 160, 0, nullptr), DATA_PREPROCESS_S_NO_SPEAKER);
  DataPreprocess_QueuesReady(micOnly.get(), &micReady, &spkReady);
  EXPECT_TRUE(spkReady);
}

// Buffers come out of the queues in the processing format, 16-bit and
// multichannel input included, with their history.
TEST(DataPreprocess, ConvertsAndReadsFrames) {
  DataPreprocessSettings s = stageSettings();
  s.micFormat = PcmFormat_Make(PCM_FORMAT_PCM, 16000, 2);
  s.micChannels = 2;
  StagePtr stage = makeStage(s);
  std::vector<int16_t> micIn(2 * 480);
  for (int i = 0; i < 480; ++i) {
    micIn[size_t(2 * i)] = int16_t(i);
    micIn[size_t(2 * i + 1)] = int16_t(-i);
  }
  std::vector<float> spkIn(480, 0.5f);
  uint32_t accepted = 0;
  ASSERT_EQ(DataPreprocess_HandleMicInput(stage.get(), micIn.data(), 480, 1000000, &accepted), S_OK);
  EXPECT_EQ(accepted, 480u);
  ASSERT_EQ(DataPreprocess_HandleSpkInput(stage.get(), spkIn.data(), 480, 1000000, &accepted), S_OK);
  EXPECT_EQ(accepted, 480u);
  EXPECT_EQ(stage->elapsedMicTime, 0.03);

  std::vector<float> left(960), right(960), spk(960);
  float* micBuffers[] = {left.data(), right.data()};
  float* spkBuffers[] = {spk.data()};
  int64_t micTs = 0, spkTs = 0;
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_EQ(DataPreprocess_ReadMicFrame(stage.get(), micBuffers, 2, 160, 800, &micTs), S_OK);
    ASSERT_EQ(DataPreprocess_ReadSpkFrame(stage.get(), spkBuffers, 1, 160, 800, &spkTs), S_OK);
  }
  // Equal rates: the samples pass unchanged, 2^-15 per step.
  EXPECT_FLOAT_EQ(left[800 + 100], (320 + 100) / 32768.0f);
  EXPECT_FLOAT_EQ(right[800 + 100], -(320 + 100) / 32768.0f);
  EXPECT_FLOAT_EQ(left[800 - 160], 160 / 32768.0f);  // history of the frame before
  EXPECT_FLOAT_EQ(spk[900], 0.5f);
  EXPECT_EQ(micTs, 1000000 + 2 * 100000);
  EXPECT_EQ(spkTs, micTs - 100000);  // the speaker queue runs 10 ms ahead
  EXPECT_EQ(stage->frameCounter, 3);
  EXPECT_EQ(stage->mic.framesRead, 480);
}

// A buffer closer than 2 ms to the previous one gets the previous one's
// length at the processing rate, in whole ms, times 0.8.
TEST(DataPreprocess, RevisesAbnormalTimestamps) {
  struct Case {
    int sampleRate;
    int inRate;
    int64_t expectStep;
  };
  const Case cases[] = {{48000, 48000, 80000}, {16000, 48000, 240000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sampleRate);
    aetest::AeLogCapture log;
    DataPreprocessSettings s = stageSettings(c.sampleRate, c.inRate);
    s.timestampProcess = true;
    StagePtr stage = makeStage(s);
    std::vector<float> buffer(480, 0.0f);
    uint32_t accepted = 0;
    const int64_t t0 = 50000000;
    for (bool mic : {true, false}) {
      auto handle = mic ? DataPreprocess_HandleMicInput : DataPreprocess_HandleSpkInput;
      ASSERT_EQ(handle(stage.get(), buffer.data(), 480, t0, &accepted), S_OK);
      ASSERT_EQ(handle(stage.get(), buffer.data(), 480, t0 + 10000, &accepted), S_OK);
      const DataPreprocessStream& st = mic ? stage->mic : stage->spk;
      EXPECT_EQ(st.lastCheckedTs, t0 + c.expectStep);
      const std::string line = std::string(mic ? "abnormal ts received" : "abnormal spk ts received") + ", recv " +
                               std::to_string(t0 + 10000) + ", privious: " + std::to_string(t0) + " revised " +
                               std::to_string(t0 + c.expectStep);
      EXPECT_TRUE(log.contains(line)) << line;
    }
  }
}

// The first microphone buffer at another rate lines the queue up with the
// buffer's own length (plus 5 samples of resampler lead); later ones and
// the speaker are queued as produced.
TEST(DataPreprocess, FirstMicBufferMove) {
  DataPreprocessSettings s = stageSettings(16000, 48000);
  StagePtr stage = makeStage(s);
  std::vector<float> buffer(480, 0.5f);
  uint32_t accepted = 0;
  ASSERT_EQ(DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 480, 0, &accepted), S_OK);
  EXPECT_EQ(queued(stage->mic.queue), 160 + 5);
  ASSERT_EQ(DataPreprocess_HandleSpkInput(stage.get(), buffer.data(), 480, 0, &accepted), S_OK);
  const int spkFirst = queued(stage->spk.queue);
  EXPECT_EQ(spkFirst, 160);
  // Five samples inserted in front of the first one.
  EXPECT_EQ(QM_GetTimestamp(stage->mic.queue), -5 * 625);
    ASSERT_EQ(DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 480, 100000, &accepted), S_OK);
  ASSERT_EQ(DataPreprocess_HandleSpkInput(stage.get(), buffer.data(), 480, 100000, &accepted), S_OK);
  EXPECT_EQ(queued(stage->mic.queue) - 5, queued(stage->spk.queue));
  EXPECT_FALSE(stage->firstBuffer);
}

TEST(DataPreprocess, InitialDelay) {
  struct Case {
    const char* name;
    int initDelay;
    bool timestampProcess;
    bool driven;
    int expectMicZeros;
    int expectSpkZeros;
    int expectPending;
    int expectMisalign;
    double expectCumulative;
  };
  const Case cases[] = {
      {"timestamps", 30, true, false, 0, 0, 0, 30, 30},
      {"driven, negative", -20, false, true, 320, 0, 0, 0, 0},
      {"driven, positive", 20, false, true, 0, 320, 0, 0, 20},
      {"pending", 30, false, false, 0, 0, -480, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aetest::AeLogCapture log;
    DataPreprocessSettings s = stageSettings();
    s.initDelay = c.initDelay;
    s.timestampProcess = c.timestampProcess;
    s.driven = c.driven;
    StagePtr stage = makeStage(s);
    EXPECT_EQ(queued(stage->mic.queue), c.expectMicZeros);
    EXPECT_EQ(queued(stage->spk.queue), c.expectSpkZeros);
    EXPECT_EQ(stage->pendingSamples, c.expectPending);
    EXPECT_EQ(stage->externMisalignMs, c.expectMisalign);
    EXPECT_EQ(stage->cumulativeDelayMs, c.expectCumulative);
    EXPECT_TRUE(log.contains("Data_Preprocessing: Initial delay is set " + std::to_string(c.initDelay) + " ms"));
    // Speaker blocks are queued at render time - 10 ms + the misalignment.
    std::vector<float> buffer(160, 0.5f);
    uint32_t accepted = 0;
    ASSERT_EQ(DataPreprocess_HandleSpkInput(stage.get(), buffer.data(), 160, 7000000, &accepted), S_OK);
    if (c.expectSpkZeros == 0) {
      EXPECT_EQ(QM_GetTimestamp(stage->spk.queue), 7000000 + (c.expectMisalign - 10) * 10000);
    }
    ASSERT_EQ(DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 160, 7000000, &accepted), S_OK);
    std::vector<float> mic, spk;
    ASSERT_EQ(readFrames(stage.get(), mic, spk), S_OK);
    EXPECT_EQ(mic[800], c.expectMicZeros ? 0.0f : 0.5f);
    EXPECT_EQ(spk[800], c.expectSpkZeros ? 0.0f : 0.5f);
  }
}

// A delay the core detected outside 10..70 ms is moved to 40 ms: by the
// speaker queue without timestamps, by the speaker timestamps with them.
TEST(DataPreprocess, EchoDelayCompensation) {
  struct Case {
    int delayMs;
    bool timestampProcess;
    int expectSpkGrowth;  // samples the speaker queue stepped back
    int expectMisalign;
    double expectCumulative;
  };
  const Case cases[] = {
      {80, false, 640, 0, 40},
      {50, false, 0, 0, 0},
      {5, false, -560, 0, -35},
      {80, true, 0, 30, 40},  // -10 base plus 40
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delayMs << (c.timestampProcess ? " ms, timestamps" : " ms"));
    DataPreprocessSettings s = stageSettings();
    s.streamAlign = 2;
    s.timestampProcess = c.timestampProcess;
    StagePtr stage = makeStage(s);
    std::vector<float> buffer(1600, 0.5f);
    uint32_t accepted = 0;
    ASSERT_EQ(DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 1600, 0, &accepted), S_OK);
    ASSERT_EQ(DataPreprocess_HandleSpkInput(stage.get(), buffer.data(), 1600, 0, &accepted), S_OK);
    std::vector<float> mic, spk;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(readFrames(stage.get(), mic, spk), S_OK);
    const int before = queued(stage->spk.queue);
    DataPreprocess_SetCoreState(stage.get(), false, true, c.delayMs);
    ASSERT_EQ(DataPreprocess_Align(stage.get()), S_OK);
    EXPECT_TRUE(stage->report.echoHandled);
    EXPECT_FALSE(stage->coreEchoDetected);
    EXPECT_EQ(stage->streamAlign, 0);  // mode 2 aligns once
    EXPECT_EQ(stage->pendingSamples, 0);
    if (!c.timestampProcess) {
      EXPECT_EQ(queued(stage->spk.queue) - before, c.expectSpkGrowth);
    }
    EXPECT_EQ(stage->externMisalignMs + stage->spkBaseOffsetMs, c.expectMisalign - (c.timestampProcess ? 0 : 10));
    EXPECT_EQ(stage->cumulativeDelayMs, c.expectCumulative);
  }
}

// Measured speaker rate: the first buffer keeps its timestamp, later ones
// follow the measured clock from it, and render gaps count in 20 ms steps.
TEST(DataPreprocess, MeasuredSpeakerRate) {
  DataPreprocessSettings s = stageSettings(48000, 48000);
  s.spkRateGiven = true;
  s.spkSampleRate = 4801000;  // 48010 Hz
  StagePtr stage = makeStage(s);
  std::vector<float> buffer(480, 0.5f);
  uint32_t accepted = 0;
  const int64_t t0 = 123456789;
  ASSERT_EQ(DataPreprocess_HandleSpkInput(stage.get(), buffer.data(), 480, t0, &accepted), S_OK);
  EXPECT_EQ(stage->spk.lastCheckedTs, t0);
  ASSERT_EQ(DataPreprocess_HandleSpkInput(stage.get(), buffer.data(), 480, t0 + 170000, &accepted), S_OK);
  // 100000 x 48000 / 48010, truncated; the 17-ms-late arrival is ignored.
  EXPECT_EQ(stage->spk.lastCheckedTs, t0 + 99979);
  EXPECT_EQ(stage->spkGapOffset, 0);
  // 75 ms late: three whole 20 ms steps, for the next buffers.
  ASSERT_EQ(DataPreprocess_HandleSpkInput(stage.get(), buffer.data(), 480, t0 + 200000 + 750000, &accepted), S_OK);
  EXPECT_EQ(stage->spkGapOffset, 3 * 200000);
  EXPECT_EQ(stage->spk.lastCheckedTs, t0 + 199958);
  // The microphone follows its own first timestamp and frame count.
  ASSERT_EQ(DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 480, 5000, &accepted), S_OK);
  ASSERT_EQ(DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 480, 999999, &accepted), S_OK);
  EXPECT_EQ(stage->mic.lastCheckedTs, 5000 + 100000);
}

TEST(DataPreprocess, FullQueueDropsTheRest) {
  TempDir dir("ae-preprocess");
  {
    FILE* config = fopen(dir.file("aelog.config").c_str(), "w");
    ASSERT_NE(config, nullptr);
    fputs("Enabled 1\nBuffer 1\n", config);
    fclose(config);
  }
  AELog* logger = AELog_Init(dir.path().c_str());
  ASSERT_NE(logger, nullptr);
  StagePtr stage = makeStage(stageSettings());
  DataPreprocess_SetLogger(stage.get(), logger);
  std::vector<float> buffer(30000, 0.1f);
  uint32_t accepted = 0;
  EXPECT_EQ(DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 30000, 0, &accepted),
            DATA_PREPROCESS_S_QUEUE_FULL);
  EXPECT_EQ(accepted, 24000u);  // 100-ms blocks while one fits into the 1.5 s queue
  EXPECT_EQ(queued(stage->mic.queue), 24000);
  AELog_Free(logger);
  const std::string text = KZPLAT::test::readFile(dir.file("aelogging/audio_enhancement.log"));
  EXPECT_NE(text.find("Data_Preprocessing: DataPreprocess_HandleMicInput Incomplete - Mic queue is full, Timestamp: "
                      "15000000, 6000 mic input samples dropped -- data_preprocess.cpp("),
            std::string::npos)
      << text;
}

TEST(DataPreprocess, ResetRequests) {
  {
    SCOPED_TRACE("queue delay");
    aetest::AeLogCapture log;
    DataPreprocessSettings s = stageSettings(48000, 48000);
    s.streamAlign = 1;
    s.resetAEbyQS = true;
    s.weightQS = 100;
    s.forthDelay = 10;  // 10 ms of growing microphone data
    s.hitCountThresQS = 20;
    StagePtr stage = makeStage(s);
    EXPECT_TRUE(log.contains("mic spk queue status initialization, enable:1, weight:100, forth:10, back:100, threshold:20"));
    std::vector<float> buffer(480 * 3, 0.1f), mic, spk;
    uint32_t accepted = 0;
    DataPreprocess_HandleSpkInput(stage.get(), buffer.data(), 1440, 0, &accepted);
    DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 1440, 0, &accepted);
    int frame = 0;
    for (; frame < 60 && !DataPreprocess_GetResetRequest(stage.get()); ++frame) {
      // Each frame the microphone brings 20 ms and the speaker 10 ms.
      DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 960, 0, &accepted);
      DataPreprocess_HandleSpkInput(stage.get(), buffer.data(), 480, 0, &accepted);
      ASSERT_EQ(DataPreprocess_Align(stage.get()), S_OK);
      ASSERT_EQ(readFrames(stage.get(), mic, spk), S_OK);
    }
    EXPECT_LT(frame, 60);
    EXPECT_GT(stage->qsHits, 20);
    EXPECT_TRUE(log.contains("get new steady delay -10ms for the first time"));
    EXPECT_TRUE(log.contains("mic data increases by"));
    EXPECT_TRUE(log.contains("mic spk queue delay triggers reset"));
    DataPreprocess_Reset(stage.get());
    EXPECT_FALSE(DataPreprocess_GetResetRequest(stage.get()));
    EXPECT_TRUE(stage->qsAfterReset);
    EXPECT_EQ(queued(stage->mic.queue), 0);
  }
  {
    SCOPED_TRACE("echo detect statistic");
    aetest::AeLogCapture log;
    DataPreprocessSettings s = stageSettings();
    s.streamAlign = 1;
    s.resetAEbyEDS = true;
    s.hitCountTimesEDS = 2;
    StagePtr stage = makeStage(s);
    std::vector<float> buffer(160, 0.1f), mic, spk;
    uint32_t accepted = 0;
    // Detections every 4 frames (average interval 4), then far-end strong
    // frames without one: more than 2 x (4 + 1) hits ask for a reset.
    int firstRequest = -1;
    for (int frame = 0; frame < 40 && firstRequest < 0; ++frame) {
      DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 160, 0, &accepted);
      DataPreprocess_HandleSpkInput(stage.get(), buffer.data(), 160, 0, &accepted);
      const bool detect = frame < 12 && frame % 4 == 0;
      DataPreprocess_SetCoreState(stage.get(), true, detect, 40);
      ASSERT_EQ(DataPreprocess_Align(stage.get()), S_OK);
      ASSERT_EQ(readFrames(stage.get(), mic, spk), S_OK);
      if (DataPreprocess_GetResetRequest(stage.get())) firstRequest = frame;
    }
    EXPECT_EQ(stage->edsAverage, 4);
    EXPECT_EQ(firstRequest, 8 + 11);
    EXPECT_TRUE(log.contains("echo detect status at 0: detect for the first time"));
    EXPECT_TRUE(log.contains("echo detect status at 4: interval:4, max:4, min:100000000, avg:4.00, hit:3"));
    EXPECT_TRUE(log.contains("echo detect statistic triggers reset"));
  }
}

TEST(DataPreprocess, ResetReappliesInitialDelay) {
  aetest::AeLogCapture log;
  DataPreprocessSettings s = stageSettings();
  s.driven = true;
  s.initDelay = -20;
  s.resetAEbyQS = true;
  StagePtr stage = makeStage(s);
  std::vector<float> buffer(800, 0.5f), mic, spk;
  uint32_t accepted = 0;
  DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 800, 0, &accepted);
  DataPreprocess_HandleSpkInput(stage.get(), buffer.data(), 800, 0, &accepted);
  ASSERT_EQ(readFrames(stage.get(), mic, spk), S_OK);
  DataPreprocess_Reset(stage.get());
  EXPECT_TRUE(log.contains("Data_Preprocessing: reset"));
  EXPECT_EQ(queued(stage->mic.queue), 320);
  EXPECT_EQ(queued(stage->spk.queue), 0);
  EXPECT_EQ(stage->frameCounter, 0);
  EXPECT_EQ(stage->mic.totalFrames, 0);
  EXPECT_TRUE(stage->firstBuffer);
  EXPECT_FALSE(stage->initDelayApplied);
}

TEST(DataPreprocess, SameClockReachesTheTracker) {
  DataPreprocessSettings s = stageSettings();
  StagePtr noTracker = makeStage(s);
  DataPreprocess_SetSameClock(noTracker.get(), true);  // nothing to set
  s.timestampProcess = true;
  StagePtr stage = makeStage(s);
  ASSERT_NE(stage->tracker, nullptr);
  DataPreprocess_SetSameClock(stage.get(), true);
  EXPECT_TRUE(stage->tracker->sameClock);
  EXPECT_EQ(stage->tracker->errorThreshold, 2);
  stage->tracker->lastFrame = 5000;  // as after a long run
  // A reset keeps the setting.
  DataPreprocess_Reset(stage.get());
  ASSERT_NE(stage->tracker, nullptr);
  EXPECT_TRUE(stage->tracker->sameClock);
  std::vector<float> buffer(480, 0.1f), mic, spk;
  uint32_t accepted = 0;
  DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 480, 1000000, &accepted);
  DataPreprocess_HandleSpkInput(stage.get(), buffer.data(), 480, 1000000, &accepted);
  ASSERT_EQ(DataPreprocess_Align(stage.get()), S_OK);
  EXPECT_EQ(stage->report.convergence, TS_CONVERGENCE_GOOD);
  // The tracker restarted with the frame count: it tracks from frame 0 again.
  EXPECT_EQ(stage->tracker->lastFrame, 0);
}

// New device statistics replace the accepted ones unless they cover less
// time and show more glitches per second.
TEST(DataPreprocess, AcceptsDeviceStatistics) {
  DataPreprocessSettings s = stageSettings();
  s.timestampProcess = true;
  StagePtr stage = makeStage(s);
  std::vector<float> buffer(160, 0.1f), mic, spk;
  uint32_t accepted = 0;
  struct Case {
    float covered;
    int glitches;
    bool expectTaken;
  };
  const Case cases[] = {
      {10, 5, true},    // nothing accepted before
      {9.7f, 9, false},  // shorter, 0.93 glitches/s against 0.5
      {9.9f, 9, true},   // at least 0.98 of the time
      {5, 0, true},      // shorter, but cleaner
      {4, 2, false},     // 0.5 glitches/s against the floor of 0.1
      {4, 0, true},      // within the floor
  };
  int64_t ts = 10000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.covered << " s, " << c.glitches << " glitches");
    const DataPreprocessDeviceStats before = stage->mic.device;
    TsStats* t = stage->mic.stats;
    t->outPositionTime = c.covered;
    t->outGlitches = c.glitches;
    t->outNoiseVariance = 1e-6;
    t->outRate = 1.0 / 16001;
    stage->mic.device.newPosition = true;
    DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 160, ts, &accepted);
    DataPreprocess_HandleSpkInput(stage.get(), buffer.data(), 160, ts + 100000, &accepted);
    ts += 100000;
    ASSERT_EQ(DataPreprocess_Align(stage.get()), S_OK);
    ASSERT_EQ(readFrames(stage.get(), mic, spk), S_OK);
    const DataPreprocessDeviceStats& d = stage->mic.device;
    EXPECT_FALSE(d.newPosition);
    if (c.expectTaken) {
      EXPECT_EQ(d.coveredTime, c.covered);
      EXPECT_EQ(d.glitches, c.glitches);
      EXPECT_NEAR(d.noise, 2.45e-3, 1e-9);
      EXPECT_NEAR(d.rate, 16001, 1e-6);
    } else {
      EXPECT_EQ(d.coveredTime, before.coveredTime);
      EXPECT_EQ(d.glitches, before.glitches);
    }
  }
}

// Device health follows the drift consistency c of each device's statistics
// and the rate mismatch r between the devices; a device drifting for 40 s is
// reported as bad.
TEST(DataPreprocess, DeviceHealth) {
  aetest::AeLogCapture log;
  DataPreprocessSettings s = stageSettings();
  s.timestampProcess = true;
  StagePtr stage = makeStage(s);
  std::vector<float> buffer(160, 0.1f), mic, spk;
  uint32_t accepted = 0;
  // Speaker buffers render 10 ms after the microphone's capture: the queues
  // line up and the tracker moves nothing.
  int64_t ts = 10000000;
  struct Step {
    int frames;
    double c;  // microphone drift consistency (the speaker's stays 0)
    double r;
    int expectHealth;
    int expectReported;
  };
  const Step steps[] = {
      {1, 0.005, 0.001, DATA_PREPROCESS_HEALTH_DRIFTING, DATA_PREPROCESS_HEALTH_DRIFTING},
      {1, 0.001, 0.001, DATA_PREPROCESS_HEALTH_GOOD, DATA_PREPROCESS_HEALTH_GOOD},
      {1, 0.005, 0.02, DATA_PREPROCESS_HEALTH_BAD, DATA_PREPROCESS_HEALTH_BAD},
      {1, 0.003, 0.007, DATA_PREPROCESS_HEALTH_BAD, DATA_PREPROCESS_HEALTH_BAD},  // r not below 0.005
      {1, 0.003, 0.001, DATA_PREPROCESS_HEALTH_DRIFTING, DATA_PREPROCESS_HEALTH_DRIFTING},
      {1, 0.005, 0.02, DATA_PREPROCESS_HEALTH_BAD, DATA_PREPROCESS_HEALTH_BAD},
      {1, 0.0019, 0.02, DATA_PREPROCESS_HEALTH_GOOD, DATA_PREPROCESS_HEALTH_GOOD},
      // Drifting for 4000 frames (40 s) is still drifting; one frame more is bad.
      {1, 0.005, 0.001, DATA_PREPROCESS_HEALTH_DRIFTING, DATA_PREPROCESS_HEALTH_DRIFTING},
      {3999, 0.003, 0.001, DATA_PREPROCESS_HEALTH_DRIFTING, DATA_PREPROCESS_HEALTH_DRIFTING},
      {1, 0.003, 0.001, DATA_PREPROCESS_HEALTH_DRIFTING, DATA_PREPROCESS_HEALTH_BAD},
  };
  bool first = true;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "c " << step.c << ", r " << step.r << ", " << step.frames << " frames");
    for (int f = 0; f < step.frames; ++f, ts += 100000) {
      DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 160, ts, &accepted);
      DataPreprocess_HandleSpkInput(stage.get(), buffer.data(), 160, ts + 100000, &accepted);
      // Statistics as the devices would have published them.
      for (DataPreprocessStream* st : {&stage->mic, &stage->spk}) {
        st->device.accepted = true;
        st->device.noise = 0.001;
        st->device.coveredTime = 10;
        st->stats->noiseConsistency = 1e-4f;
        st->stats->driftConsistency = st == &stage->mic ? float(step.c) : 0.0f;
      }
      stage->mic.device.rate = 16000;
      stage->spk.device.rate = 16000 * (1 + step.r);
      if (first) {
        // The initial state 0 is left only for c above 0.004.
        stage->mic.stats->driftConsistency = 0.003f;
        ASSERT_EQ(DataPreprocess_Align(stage.get()), S_OK);
        EXPECT_EQ(stage->mic.device.health, DATA_PREPROCESS_HEALTH_GOOD);
        stage->mic.stats->driftConsistency = float(step.c);
        ASSERT_EQ(readFrames(stage.get(), mic, spk), S_OK);
        DataPreprocess_HandleMicInput(stage.get(), buffer.data(), 160, ts, &accepted);
        DataPreprocess_HandleSpkInput(stage.get(), buffer.data(), 160, ts + 100000, &accepted);
        first = false;
      }
      ASSERT_EQ(DataPreprocess_Align(stage.get()), S_OK);
      ASSERT_EQ(readFrames(stage.get(), mic, spk), S_OK);
    }
    EXPECT_EQ(stage->mic.device.health, step.expectHealth);
    EXPECT_EQ(stage->report.micHealth, step.expectReported);
    EXPECT_EQ(stage->report.spkHealth, DATA_PREPROCESS_HEALTH_GOOD);
  }
  EXPECT_TRUE(log.contains("Data_Preprocessing: Mic device health state is 2 - Time: "));
  EXPECT_FALSE(log.contains("Speaker device health state"));
}

// Devices at different nominal rates, each running exactly at its own: no
// rate mismatch between them. A drifting microphone (c above 0.004) is then
// drifting, not bad, as with equal rates.
TEST(DataPreprocess, UnequalNominalRatesAreNoMismatch) {
  for (const auto& rates : {std::pair<int, int>{48000, 44100}, std::pair<int, int>{44100, 48000}}) {
    SCOPED_TRACE(testing::Message() << "microphone " << rates.first << " Hz, speaker " << rates.second << " Hz");
    DataPreprocessSettings s = stageSettings(48000, rates.first);
    s.spkFormat = PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, uint32_t(rates.second), 1);
    s.timestampProcess = true;
    StagePtr stage = makeStage(s);
    std::vector<float> micIn(size_t(rates.first / 100), 0.1f), spkIn(size_t(rates.second / 100), 0.1f), mic, spk;
    uint32_t accepted = 0;
    for (int64_t ts = 10000000; ts < 10000000 + 3 * 100000; ts += 100000) {
      DataPreprocess_HandleMicInput(stage.get(), micIn.data(), uint32_t(micIn.size()), ts, &accepted);
      DataPreprocess_HandleSpkInput(stage.get(), spkIn.data(), uint32_t(spkIn.size()), ts + 100000, &accepted);
      for (DataPreprocessStream* st : {&stage->mic, &stage->spk}) {
        st->device.accepted = true;
        st->device.noise = 0.001;
        st->device.coveredTime = 10;
        st->device.rate = st->inFormat.sampleRate;
        st->stats->noiseConsistency = 1e-4f;
        st->stats->driftConsistency = st == &stage->mic ? 0.005f : 0.0f;
      }
      ASSERT_EQ(DataPreprocess_Align(stage.get()), S_OK);
      ASSERT_EQ(readFrames(stage.get(), mic, spk), S_OK);
    }
    EXPECT_NEAR(stage->summary.rateMismatch, 0.0, 1e-12);
    EXPECT_EQ(stage->mic.device.health, DATA_PREPROCESS_HEALTH_DRIFTING);
  }
}

// Steady state: buffers, alignment and reads allocate nothing.
TEST(DataPreprocess, FrameLoopAllocatesNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  DataPreprocessSettings s = stageSettings(48000, 44100);
  s.micFormat = PcmFormat_Make(PCM_FORMAT_PCM, 44100, 2);
  s.spkFormat = PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, 48000, 2);
  s.timestampProcess = true;
  s.streamAlign = 1;
  StagePtr stage = makeStage(s);
  std::vector<int16_t> micIn(2 * 441, 100);
  std::vector<float> spkIn(2 * 480, 0.1f), mic(2880), spk(2880);
  float* micBuffers[] = {mic.data()};
  float* spkBuffers[] = {spk.data()};
  uint32_t accepted = 0;
  int frame = 0;
  auto run = [&](int frames) {
    for (int i = 0; i < frames; ++i, ++frame) {
      DataPreprocess_HandleMicInput(stage.get(), micIn.data(), 441, frame * int64_t(100000), &accepted);
      DataPreprocess_HandleSpkInput(stage.get(), spkIn.data(), 480, frame * int64_t(100000), &accepted);
      DataPreprocess_Align(stage.get());
      DataPreprocess_ReadMicFrame(stage.get(), micBuffers, 1, 480, 2400, nullptr);
      DataPreprocess_ReadSpkFrame(stage.get(), spkBuffers, 1, 480, 2400, nullptr);
    }
  };
  run(50);
  EXPECT_EQ(KZPLAT::test::allocationsOnThisThreadDuring([&] { run(500); }), 0u);
  EXPECT_GT(stage->frameCounter, 500);
}

namespace {

// A speaker signal and its echo 50 ms later at the microphone, both at
// 16 kHz and fed as 10-ms buffers with render and capture timestamps. The
// speaker clock may run fast against the timestamps' clock, every timestamp
// jitters by up to +-1 ms, and 40 ms of speaker buffers may get lost once.
// Returns the lag (samples) between the microphone and speaker frames read
// out, per 1-second window, found by cross-correlation around `expected`.
struct EchoRun {
  double clockDrift = 0;  // 1e-4: the speaker clock 100 ppm fast
  int lossAtSecond = -1;  // the speaker buffers of 40 ms from here are never delivered
  int seconds = 600;
};

std::vector<int> runEchoAlignment(const EchoRun& run, const std::vector<float>& signal, int expected, int search) {
  const int fs = 16000;
  const int n = 160;
  const double speakerRate = fs * (1 + run.clockDrift);  // samples per second of the shared clock
  const int64_t echoDelay = fs * 50 / 1000;
  const int64_t lead = 30 * 10000;  // speaker buffers arrive 30 ms before they play
  DataPreprocessSettings s = stageSettings(fs, fs);
  s.timestampProcess = true;
  StagePtr stage = makeStage(s);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> jitter(-10000, 10000);

  const int64_t totalFrames = int64_t(run.seconds) * fs;
  std::vector<float> micOut, spkOut, micIn(n), spkIn(n), mic(6 * n), spk(6 * n);
  micOut.reserve(size_t(totalFrames));
  spkOut.reserve(size_t(totalFrames));
  float* micBuffers[] = {mic.data()};
  float* spkBuffers[] = {spk.data()};
  const int64_t t0 = 10000000;
  int64_t spkBuffer = 0;
  const int64_t lossFirst = run.lossAtSecond < 0 ? -1 : int64_t(run.lossAtSecond) * 100;
  uint32_t accepted = 0;
  for (int64_t b = 0; b * n < totalFrames; ++b) {
    const int64_t micTs = t0 + b * 100000;
    for (;;) {
      const int64_t renderTs = t0 + llround(spkBuffer * n * 1e7 / speakerRate);
      if (renderTs > micTs + 100000 + lead) break;
      if (spkBuffer < lossFirst || spkBuffer >= lossFirst + 4) {
        for (int i = 0; i < n; ++i) spkIn[size_t(i)] = signal[size_t(spkBuffer * n + i)];
        DataPreprocess_HandleSpkInput(stage.get(), spkIn.data(), n, renderTs + jitter(rng), &accepted);
      }
      ++spkBuffer;
    }
    for (int i = 0; i < n; ++i) {
      // The speaker position that plays 50 ms before this microphone sample.
      const double k = double(b * n + i - echoDelay) * (1 + run.clockDrift);
      const double whole = floor(k);
      const float frac = float(k - whole);
      micIn[size_t(i)] = k < 0 ? 0.0f
                               : signal[size_t(whole)] * (1 - frac) + signal[size_t(whole) + 1] * frac;
    }
    DataPreprocess_HandleMicInput(stage.get(), micIn.data(), n, micTs + jitter(rng), &accepted);
    bool micReady = false, spkReady = false;
    for (DataPreprocess_QueuesReady(stage.get(), &micReady, &spkReady); micReady && spkReady;
         DataPreprocess_QueuesReady(stage.get(), &micReady, &spkReady)) {
      EXPECT_GE(DataPreprocess_Align(stage.get()), 0);
      EXPECT_EQ(DataPreprocess_ReadMicFrame(stage.get(), micBuffers, 1, n, 5 * n, nullptr), S_OK);
      EXPECT_EQ(DataPreprocess_ReadSpkFrame(stage.get(), spkBuffers, 1, n, 5 * n, nullptr), S_OK);
      micOut.insert(micOut.end(), mic.begin() + 5 * n, mic.end());
      spkOut.insert(spkOut.end(), spk.begin() + 5 * n, spk.end());
    }
  }
  EXPECT_EQ(stage->report.convergence, TS_CONVERGENCE_GOOD);

  std::vector<int> lags;
  for (size_t start = size_t(fs); start + fs <= micOut.size(); start += size_t(fs)) {
    double best = -1e300;
    int bestLag = 0;
    for (int lag = expected - search; lag <= expected + search; ++lag) {
      const float* m = micOut.data() + start;
      const float* r = spkOut.data() + start - size_t(lag);
      double sum = 0;
      for (int i = 0; i < fs; ++i) sum += m[i] * r[i];
      if (sum > best) {
        best = sum;
        bestLag = lag;
      }
    }
    lags.push_back(bestLag);
  }
  return lags;
}

}  // namespace

// The speaker clock 100 ppm fast (60 ms over ten minutes), jittered
// timestamps and a lost stretch of speaker buffers: the microphone and
// speaker frames read out stay within 0.5 ms of the drift-free lag, except
// in the second after the loss.
TEST(DataPreprocessAlignment, TenMinutesOfDriftJitterAndLoss) {
  const int search = 32;  // 2 ms either side
  EchoRun plain;
  // Enough speaker signal for the fast clock, and the lead.
  const std::vector<float> signal = aetest::whiteNoise(size_t(plain.seconds + 2) * 16002, -20, 11);
  const std::vector<int> reference = runEchoAlignment(plain, signal, 960, search);
  ASSERT_FALSE(reference.empty());
  // The drift-free run settles once the first re-alignment's jitter is
  // filtered out; its typical lag is the yardstick.
  std::vector<int> sorted = reference;
  std::sort(sorted.begin(), sorted.end());
  const int lag0 = sorted[sorted.size() / 2];
  EXPECT_NEAR(lag0, 960, 2);  // 50 ms of echo plus the speaker's 10-ms lead
  for (size_t w = 1; w < reference.size(); ++w) EXPECT_LE(abs(reference[w] - lag0), 2) << "window " << w + 1;

  EchoRun drifting;
  drifting.clockDrift = 1e-4;
  drifting.lossAtSecond = 300;
  const std::vector<int> lags = runEchoAlignment(drifting, signal, lag0, search);
  ASSERT_EQ(lags.size(), reference.size());
  int worst = 0;
  for (size_t w = 0; w < lags.size(); ++w) {
    const int second = int(w) + 1;  // windows start at 1 s
    if (second == drifting.lossAtSecond) continue;
    EXPECT_LE(abs(lags[w] - lag0), 8) << "window at " << second << " s";
    worst = std::max(worst, abs(lags[w] - lag0));
  }
  RecordProperty("worst_lag_samples", worst);
}
