#include <gtest/gtest.h>
#include <math.h>

#include <memory>
#include <string>
#include <vector>

#include "audio_enhancement/source/QueueManager.h"
#include "audio_enhancement/source/data_preprocess/timestamp_process.h"
#include "audio_enhancement/tests/AeLogCapture.h"

namespace {

const int kRigRate = 16000;
const int kRigFrame = 160;  // 10 ms
const double kRigTicksPerSample = 1e7 / kRigRate;

struct TrackerDeleter {
  void operator()(TsProcess* t) const { TS_Destroy(&t); }
};
struct TrackerQueueDeleter {
  void operator()(QueueManager* q) const { QM_Destroy(q); }
};

// A tracker and a speaker queue on a virtual time base: frame f reads the
// microphone at f x 10 ms + micOffset; the speaker queue is kept filled with
// 10-ms writes whose timestamps follow the speaker clock (drift) plus
// speakerOffset, and every frame consumes one frame of it.
class TrackerRig {
 public:
  explicit TrackerRig(int fill = kRigRate / 2) : _fill(fill) {
    TsProcess* t = nullptr;
    EXPECT_EQ(TS_Create(&t, kRigRate, kRigFrame), S_OK);
    _tracker.reset(t);
    QueueManager* q = nullptr;
    EXPECT_EQ(QM_Create(&q, 1.5f, 1, kRigRate, 5 * kRigFrame, 6 * kRigFrame), S_OK);
    _queue.reset(q);
    _summary.micDriftConsistency = _summary.spkDriftConsistency = 1e10;
  }

  TsProcess* tracker() { return _tracker.get(); }
  QueueManager* queue() { return _queue.get(); }
  TsDeviceSummary& summary() { return _summary; }
  int frame() const { return _frame; }
  void setFill(int fill) { _fill = fill; }
  // Device statistics that agree on a speaker clock `driftRate` fast, with low
  // noise and consistent blocks.
  void setDriftingDevices(double driftRate) {
    _summary.valid = _summary.completed = true;
    _summary.combinedNoise = 1e-4;
    _summary.rateMismatch = driftRate;
    _summary.tolerance = 0.002;
    _summary.micCoveredTime = _summary.spkCoveredTime = 10;
    _summary.micDriftConsistency = _summary.spkDriftConsistency = 1e-6;
  }
  int64_t micTicks() const { return llround(_frame * kRigFrame * kRigTicksPerSample + micOffset); }

  // Runs one frame; returns the tracker's result.
  HRESULT step() {
    int queued = 0;
    QM_GetState(_queue.get(), nullptr, &queued, nullptr);
    static const std::vector<float> silence(kRigFrame, 0.0f);
    while (queued + kRigFrame <= _fill) {
      const int64_t ts = llround(_written * kRigTicksPerSample / (1 + drift) + speakerOffset);
      QM_Write(_queue.get(), silence.data(), QM_FORMAT_FLOAT, 1, kRigFrame, ts, false);
      _written += kRigFrame;
      queued += kRigFrame;
    }
    TsProcessInput in{};
    in.frame = _frame;
    in.micTime = micTicks();
    in.spkTime = QM_GetTimestamp(_queue.get());
    in.streamTime = _frame * 0.01;
    in.spkQueue = _queue.get();
    in.summary = &_summary;
    recovery = adjustment = -1;
    const HRESULT result = TS_process(_tracker.get(), &in, &recovery, &adjustment);
    float* data = nullptr;
    if (QM_ReadBegin(_queue.get(), &data, kRigFrame, 0, 1, nullptr) == S_OK) QM_ReadEnd(_queue.get(), kRigFrame);
    ++_frame;
    return result;
  }
  void run(int frames) {
    for (int i = 0; i < frames; ++i) step();
  }
  // Raw error (samples) the next frame would see if nothing moved.
  double currentError() const {
    return (micTicks() - double(QM_GetTimestamp(_queue.get()))) / kRigTicksPerSample;
  }

  double drift = 0;          // speaker clock: 1e-4 is 100 ppm fast
  double micOffset = 0;      // ticks
  double speakerOffset = 0;  // ticks
  int recovery = 0;
  int adjustment = 0;

 private:
  std::unique_ptr<TsProcess, TrackerDeleter> _tracker;
  std::unique_ptr<QueueManager, TrackerQueueDeleter> _queue;
  TsDeviceSummary _summary{};
  int _fill;
  int _frame = 0;
  int64_t _written = 0;
};

}  // namespace

TEST(TsProcess, CreateAndArguments) {
  TsProcess* t = nullptr;
  EXPECT_EQ(TS_Create(nullptr, kRigRate, kRigFrame), E_POINTER);
  EXPECT_EQ(TS_Create(&t, 0, kRigFrame), E_INVALIDARG);
  EXPECT_EQ(TS_Create(&t, kRigRate, 0), E_INVALIDARG);
  ASSERT_EQ(TS_Create(&t, 48000, 480), S_OK);
  EXPECT_DOUBLE_EQ(t->alpha, 0.00125);
  EXPECT_DOUBLE_EQ(t->beta, 0.00625);
  EXPECT_EQ(t->maxErrorThreshold, 30);
  EXPECT_EQ(t->lastFrame, -1);
  EXPECT_EQ(t->movingAverage->window, 200);
  int recovery = 0, adjustment = 0;
  TsProcessInput in{};
  EXPECT_EQ(TS_process(t, &in, &recovery, &adjustment), E_POINTER);  // no queue, no summary
  EXPECT_EQ(TS_process(nullptr, &in, &recovery, &adjustment), E_POINTER);
  TS_Destroy(&t);
  EXPECT_EQ(t, nullptr);
  TS_Destroy(&t);
}

// The cases of the tracker's alignment, each on a fresh rig.
TEST(TsProcess, AlignmentCases) {
  struct Case {
    const char* name;
    double micOffsetTicks;  // microphone later than the speaker by this much
    int fill;
    int frames;
    int expectAdjust;  // total samples moved
    int realignFlag;   // glitch flag at frame 10
    bool overOneSecond;
  };
  const Case cases[] = {
      // 1.2 s apart: a glitch at frame 0, corrected in one queue move.
      {"over one second", 1.2e7, 23000, 5, 19200, -1, true},
      // 0.3 ms: no glitch; the re-alignment at frame 10 moves 5 samples.
      {"initial re-alignment", 0.3e4, 8000, 12, 5, TS_GLITCH_REALIGN, false},
      // 0.4 samples: the re-alignment rounds to 0 and locks without a move.
      {"sub-sample error", 0.4 * kRigTicksPerSample, 8000, 12, 0, TS_GLITCH_NONE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aetest::AeLogCapture log;
    TrackerRig rig(c.fill);
    rig.micOffset = c.micOffsetTicks;
    for (int i = 0; i < c.frames; ++i) {
      ASSERT_EQ(rig.step(), S_OK);
      if (i == 0 && c.overOneSecond) {
        EXPECT_EQ(rig.tracker()->glitchFlag, TS_GLITCH_LARGE);
      }
      if (i == 10 && c.realignFlag >= 0) {
        EXPECT_EQ(rig.tracker()->glitchFlag, c.realignFlag);
      }
    }
    EXPECT_EQ(rig.tracker()->totalAdjust, c.expectAdjust);
    EXPECT_TRUE(rig.tracker()->locked);
    EXPECT_LT(fabs(rig.currentError()), 0.5);
    EXPECT_EQ(log.contains("ts diff is over 1s"), c.overOneSecond);
  }
}

TEST(TsProcess, TrackingAdjustmentKeepsResidueOrIsRefused) {
  struct Case {
    int fill;
    int expectMoved;
  };
  // With 3 samples queued the 3-sample move is refused.
  for (const Case& c : {Case{8000, 3}, Case{3, 0}}) {
    SCOPED_TRACE(c.fill);
    aetest::AeLogCapture log;
    TrackerRig rig;
    rig.run(20);
    rig.setFill(c.fill);
    int queued = 0, moved = 0;
    QM_GetState(rig.queue(), nullptr, &queued, nullptr);
    if (queued > c.fill) QM_Skip(rig.queue(), queued - c.fill, &moved, nullptr, false);
    TsProcess* t = rig.tracker();
    // A locked tracker with threshold 3 whose filtered and raw error stand
    // at 5.7 samples.
    rig.micOffset = 5.7 * kRigTicksPerSample + (QM_GetTimestamp(rig.queue()) - rig.micTicks());
    t->errorThreshold = 3;
    t->filteredError = 5.7;
    t->lastError = rig.currentError();
    const int adjustBefore = t->totalAdjust;
    ASSERT_EQ(rig.step(), S_OK);
    EXPECT_EQ(t->glitchFlag, TS_GLITCH_NONE);
    EXPECT_EQ(rig.adjustment, c.expectMoved);
    EXPECT_EQ(t->totalAdjust - adjustBefore, c.expectMoved);
    EXPECT_NEAR(t->filteredError, 5.7 - c.expectMoved, 0.01);
    EXPECT_EQ(log.contains("TS_Event Speaker queue adjustment failed. Frame: 20, Attempted: 3, Finished: 0"),
              c.expectMoved == 0);
  }
}

TEST(TsProcess, FixedOffsetFromDrift) {
  struct Case {
    double drift;
    bool expectResult;
    double expectOffset;
    int expectFlag;
  };
  // 1e-5 gives a lag of 0.99875 / 0.00125 x 1e-5 x 160 = 1.28 samples: below
  // 3, so the offset stays 0 (a confirmation); 1e-4 gives 12.78 and unlocks.
  const Case cases[] = {
      {1e-5, true, 0.0, TS_GLITCH_NONE},
      {1e-4, true, 799 * 1e-4 * 160, TS_GLITCH_OFFSET_CHANGE},
      {-1e-4, true, -799 * 1e-4 * 160, TS_GLITCH_OFFSET_CHANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drift);
    TrackerRig rig;
    TsProcess* t = rig.tracker();
    EXPECT_EQ(TS_UpdateFixedOffset(t, c.drift, 1e-4), c.expectResult);
    EXPECT_NEAR(t->fixedOffset, c.expectOffset, 1e-9);
    EXPECT_EQ(t->glitchFlag, c.expectFlag);
    EXPECT_EQ(t->locked, c.expectFlag == TS_GLITCH_NONE);
    if (c.expectFlag == TS_GLITCH_OFFSET_CHANGE) {
      EXPECT_DOUBLE_EQ(t->filteredOffset, t->fixedOffset);
      EXPECT_DOUBLE_EQ(t->offsetCandidate, t->fixedOffset);
    }
  }
  // Confirmed offsets move only beyond max(0.002 fs, 0.25 fs noise) = 32 samples.
  TrackerRig rig;
  TsProcess* t = rig.tracker();
  t->fixedOffsetState = TS_OFFSET_CONFIRMED;
  EXPECT_FALSE(TS_UpdateFixedOffset(t, 2e-4, 1e-4));
  EXPECT_EQ(t->fixedOffset, 0);
  EXPECT_TRUE(TS_UpdateFixedOffset(t, 3e-4, 1e-4));
  EXPECT_NEAR(t->fixedOffset, 799 * 3e-4 * 160, 1e-9);
}

// A drifting speaker clock with the device statistics saying so: the
// tracker confirms the smoothing lag as its fixed offset and then holds the
// raw error within the error threshold.
TEST(TsProcess, TracksDriftWithConfirmedOffset) {
  aetest::AeLogCapture log;
  TrackerRig rig;
  rig.drift = 1e-4;
  rig.setDriftingDevices(1e-4);
  rig.run(100);
  TsProcess* t = rig.tracker();
  EXPECT_EQ(t->fixedOffsetState, TS_OFFSET_CONFIRMED);
  EXPECT_EQ(t->convergence, TS_CONVERGENCE_GOOD);
  EXPECT_NEAR(t->fixedOffset, 12.78, 0.01);
  EXPECT_TRUE(log.contains("TS_Event Timestamp process converged to a good status"));
  double worst = 0;
  for (int i = 0; i < 6000; ++i) {
    rig.step();
    if (i > 3000) worst = std::max(worst, fabs(rig.currentError()));
  }
  // Threshold 1: residue below 1 sample plus one frame's drift.
  EXPECT_LT(worst, 2.0);
  EXPECT_GT(t->trackingAdjustments, 50);
  EXPECT_EQ(t->glitchCount, 0);
}

// Each kind of event, from its own cause.
TEST(TsProcess, GlitchKinds) {
  {
    SCOPED_TRACE("large, backwards");
    aetest::AeLogCapture log;
    TrackerRig rig;
    rig.run(50);
    rig.speakerOffset = -20e4;  // speaker timestamps 20 ms earlier from here on
    int recovery = -1;
    for (int i = 0; i < 100 && recovery < 0; ++i) {
      rig.step();
      if (rig.tracker()->glitchFlag == TS_GLITCH_LARGE) recovery = rig.recovery;
    }
    // The error grows by 320 samples: the speaker queue steps forward.
    EXPECT_EQ(recovery, 0);
    rig.step();
    EXPECT_EQ(rig.tracker()->glitchCount, 1);
    EXPECT_LT(fabs(rig.currentError()), 1.0);
    EXPECT_TRUE(log.contains("TS_Event Glitch happened. Frame: "));
  }
  {
    SCOPED_TRACE("large, forwards: recovery frames");
    TrackerRig rig;
    rig.run(50);
    rig.speakerOffset = 20e4;
    int recovery = 0;
    for (int i = 0; i < 100 && recovery == 0; ++i) {
      rig.step();
      if (rig.tracker()->glitchFlag == TS_GLITCH_LARGE) recovery = rig.recovery;
    }
    EXPECT_EQ(recovery, 320 / kRigFrame + 1);
    EXPECT_LT(fabs(rig.currentError()), 1.0);
  }
  {
    SCOPED_TRACE("small");
    TrackerRig rig;
    TsProcess* t = rig.tracker();
    TS_CheckQuality(t, 1e-4);  // threshold 0.4 ms = 6.4 samples
    ASSERT_TRUE(t->smallGlitchEnabled);
    t->fixedOffsetState = TS_OFFSET_CONFIRMED;
    TsMA_Start(t->movingAverage, 0);  // one-second window
    rig.run(250);
    ASSERT_TRUE(TsMA_IsReady(t->movingAverage));
    rig.speakerOffset = -0.6e4;  // 9.6 samples, below the 4-ms glitch threshold
    int kind = 0;
    for (int i = 0; i < 150 && kind == 0; ++i) {
      rig.step();
      kind = t->glitchFlag;
    }
    EXPECT_EQ(kind, TS_GLITCH_SMALL);
    EXPECT_FALSE(TsMA_IsReady(t->movingAverage));
  }
  {
    SCOPED_TRACE("drift check");
    // Drift of 1e-3 with no offset known: the filtered error lags, and the
    // 2-second check after the initial re-alignment catches it.
    TrackerRig rig;
    rig.drift = 1e-3;
    int realignAt = -1;
    for (int i = 0; i < 300 && realignAt < 0; ++i) {
      rig.step();
      if (i > 10 && rig.tracker()->glitchFlag == TS_GLITCH_REALIGN) realignAt = i;
    }
    EXPECT_EQ(realignAt, 10 + 2 * kRigRate / kRigFrame);
  }
}

TEST(TsProcess, SameClock) {
  TrackerRig rig;
  TsProcess* t = rig.tracker();
  TS_SetSameClock(t, true);
  EXPECT_TRUE(t->sameClock);
  EXPECT_EQ(t->minErrorThreshold, 2);
  EXPECT_EQ(t->errorThreshold, 2);
  EXPECT_FALSE(TS_UpdateFixedOffset(t, 1e-3, 1e-4));
  TS_SetSameClock(t, false);  // changes nothing
  EXPECT_TRUE(t->sameClock);
  rig.step();
  EXPECT_EQ(t->convergence, TS_CONVERGENCE_GOOD);
  // The fixed offset stays 0 however the statistics drift.
  rig.drift = 1e-4;
  rig.setDriftingDevices(1e-4);
  rig.run(500);
  EXPECT_EQ(t->fixedOffset, 0);
  EXPECT_EQ(t->fixedOffsetState, TS_OFFSET_NONE);
  EXPECT_EQ(t->errorThreshold, 2);  // combined noise asks for 0
}

// Garbage timestamps: every conversion stays defined and no move exceeds the
// queue.
TEST(TsProcess, WildTimestamps) {
  TrackerRig rig;
  const double offsets[] = {9e18, -9e18, 1e15, -3e12, 0};
  for (double offset : offsets) {
    rig.micOffset = offset;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.step(), S_OK);
    int queued = -1;
    QM_GetState(rig.queue(), nullptr, &queued, nullptr);
    EXPECT_GE(queued, 0);
  }
  TsDeviceSummary& s = rig.summary();
  s.valid = true;
  s.combinedNoise = 1e300;
  s.tolerance = 0.02;
  rig.step();
  EXPECT_EQ(rig.tracker()->errorThreshold, rig.tracker()->maxErrorThreshold);
}

TEST(TsMovingAverage, MeanAndChange) {
  TsMovingAverage* ma = nullptr;
  EXPECT_EQ(TsMA_Create(&ma, 0), E_INVALIDARG);
  ASSERT_EQ(TsMA_Create(&ma, 5), S_OK);
  EXPECT_EQ(ma->window, 10);
  EXPECT_EQ(ma->maxWindow, 50);
  TsMA_Start(ma, 0.2);  // 20 x 0.2 = 4, below the 5-frame minimum
  EXPECT_EQ(ma->window, 5);
  TsMA_Start(ma, 100);  // only the first start counts
  EXPECT_EQ(ma->window, 5);
  for (int i = 0; i < 4; ++i) TsMA_Update(ma, 1);
  EXPECT_EQ(TsMA_GetMean(ma), 0);
  TsMA_Update(ma, 1);
  EXPECT_DOUBLE_EQ(TsMA_GetMean(ma), 1);
  for (int i = 0; i < 4; ++i) TsMA_Update(ma, 1);
  EXPECT_TRUE(TsMA_IsReady(ma));  // five means stored
  EXPECT_EQ(TsMA_GetChange(ma), 0);
  TsMA_Update(ma, 6);  // mean 2 against 1 one window earlier
  EXPECT_DOUBLE_EQ(TsMA_GetMean(ma), 2);
  EXPECT_DOUBLE_EQ(TsMA_GetChange(ma), 1);
  TsMA_Reset(ma);
  EXPECT_FALSE(TsMA_IsReady(ma));
  EXPECT_EQ(ma->window, 5);
  TsMA_Destroy(&ma);
  EXPECT_EQ(ma, nullptr);
}
