/*
 * Drives the sample queue through scripted and random call sequences and compares return codes,
 * fill level, read time and sample contents with what is expected. The scripted cases state
 * literal results; the random run puts the same calls to a second, much simpler account of the
 * queue, so both must receive each call exactly once. Reads come in pairs: a begin hands out a
 * contiguous window per channel, and an end with the same count moves the read position. Until
 * that end, writes, skips and further begins are refused. Times are in 100 ns ticks, derived from
 * anchors that pair a timestamp with a sample index.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio_enhancement/source/QueueManager.h"
#include "audio_enhancement/tests/AeLogCapture.h"
#include "kzplat/tests/AllocationCounter.h"

namespace {

struct QueueDeleter {
  void operator()(QueueManager* q) const { QM_Destroy(q); }
};
using QueuePtr = std::unique_ptr<QueueManager, QueueDeleter>;

// A failed creation is recorded as a test failure but still returns, with an empty pointer.
// Callers therefore assert on the result before they use it.
QueuePtr makeQueue(float seconds, int channels, int rate, int history, int mirror) {
  QueueManager* q = nullptr;
  EXPECT_EQ(QM_Create(&q, seconds, channels, rate, history, mirror), S_OK);
  return QueuePtr(q);
}

// Mono float frames whose values count up from `first`.
std::vector<float> queueRamp(int first, int count) {
  // A negative count gives an empty vector instead of being converted to a huge unsigned size.
  std::vector<float> v(size_t(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) v[size_t(i)] = float(first + i);
  return v;
}

}  // namespace

TEST(QueueManager, CreateArguments) {
  QueueManager* q = nullptr;
  EXPECT_EQ(QM_Create(nullptr, 1.5f, 1, 48000, 0, 0), E_POINTER);
  EXPECT_EQ(QM_Create(&q, 1.5f, 0, 48000, 0, 0), E_INVALIDARG);
  EXPECT_EQ(QM_Create(&q, 0.0f, 1, 48000, 0, 0), E_INVALIDARG);
  EXPECT_EQ(QM_Create(&q, 1.5f, 1, 48000, -1, 0), E_INVALIDARG);
  // One million seconds at 48 kHz would be 4.8e10 samples, more than a 32-bit count can hold, so
  // the length has to be refused rather than wrapped.
  EXPECT_EQ(QM_Create(&q, 1e6f, 1, 48000, 0, 0), E_INVALIDARG);
  // Holds after all the refused calls above: none of them may leave a queue behind in the output
  // pointer.
  EXPECT_EQ(q, nullptr);

  // The preprocessing queue: 1.5 s at 48 kHz, history 5 frames, mirror 6.
  QueuePtr made = makeQueue(1.5f, 2, 48000, 2400, 2880);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->maxQueued, 72000);
  // The ring holds the queued maximum plus the history, 72000 + 2400, so samples already read stay
  // reachable behind a full queue. The anchor count of 301 is one anchor per 5 ms over 1.5 s, 300,
  // plus one.
  EXPECT_EQ(made->ringSize, 74400);
  EXPECT_EQ(made->anchorCapacity, 301);
  QM_Destroy(nullptr);
}

// Scripted sequences on a mono queue of 100 samples at 1 kHz (one sample is
// 10000 ticks), history 20, mirror 30, anchor capacity 21.
TEST(QueueManager, EdgeCases) {
  // W writes and WO writes with overwriting; WS makes a run of one-sample writes; S skips and SZ
  // skips with zeroing; RB and RE begin and end a read; CH checks the state.
  enum Kind { W, WO, WS, S, SZ, RB, RE, CH, RESET };
  struct Op {
    Kind kind;
    int a;          // W/WO: samples; WS: one-sample writes; S/SZ: count; RB: end; RE: count; CH: queued
    int64_t b;      // W/WO: timestamp; WS: timestamp step from 0; RB: start; CH: anchors; S/SZ: expected moved
    HRESULT expect; // CH: unused
    int64_t time;   // S/SZ/RB/CH: expected read time
  };
  // Rows run on a fresh queue, and the expected times follow from the anchors. In the row with 30
  // one-sample writes, each write is 1000000 ticks after the last and gets an anchor, but only 21
  // fit, so the oldest one left belongs to sample 9 at 9000000. The read position is still 0, nine
  // samples earlier, which gives 9000000 - 9 * 10000 = 8910000.
  struct Case {
    const char* name;
    std::vector<Op> ops;
    // Number of overwrite log lines the row must cause. The default of 0 also makes a row fail if
    // a write that drops nothing logs one.
    size_t overwriteLines = 0;
  } cases[] = {
      {"writing 0 samples does nothing", {{W, 0, 5, 1, 0}, {CH, 0, 0, 0, 0}}},
      {"a full queue refuses a write", {{W, 100, 0, 0, 0}, {W, 1, 2000000, 2, 0}, {CH, 100, 1, 0, 0}}},
      {"overwrite drops the oldest",
       {{W, 100, 0, 0, 0}, {WO, 10, 1000000, 0, 0}, {CH, 100, 2, 0, 100000}, {S, 100, 100, 0, 1100000}},
       1},
      {"a write longer than the queue keeps its newest samples",
       {{W, 30, 0, 0, 0}, {WO, 150, 1000000, 0, 0}, {CH, 100, 1, 0, 1500000}},
       1},
      {"timestamps 5 ms apart share one anchor",
       {{W, 4, 0, 0, 0}, {W, 4, 45000, 0, 0}, {CH, 8, 1, 0, 0}, {S, 4, 4, 0, 40000}}},
      {"a timestamp going backwards adds no anchor",
       {{W, 10, 1000000, 0, 0}, {W, 10, 0, 0, 0}, {CH, 20, 1, 0, 1000000}, {S, 15, 15, 0, 1150000}}},
      {"a new anchor takes over once the read position reaches it",
       {{W, 10, 1000000, 0, 0}, {W, 10, 5000000, 0, 0}, {S, 12, 12, 0, 5020000}, {CH, 8, 1, 0, 5020000}}},
      {"more anchors than fit drop the oldest",
       {{WS, 30, 1000000, 0, 0}, {CH, 30, 21, 0, 8910000}, {S, 1, 1, 0, 8920000}, {S, 10, 10, 0, 11000000},
        {CH, 19, 19, 0, 11000000}}},
      {"skipping everything drops every anchor",
       {{W, 10, 1000000, 0, 0}, {S, 50, 10, 0, 100000}, {CH, 0, 0, 0, 100000}}},
      {"skipping back never queues more than the maximum",
       {{W, 95, 0, 0, 0}, {S, 10, 10, 0, 100000}, {SZ, -40, -15, 0, -50000}, {CH, 100, 1, 0, -50000}}},
      {"a skip of 0 still reports", {{W, 10, 777, 0, 0}, {S, 0, 0, 0, 777}}},
      {"a skip while a read is pending is refused",
       {{W, 10, 0, 0, 0}, {RB, 5, 0, 0, 0}, {S, 5, 0, E_ABORT, 0}, {RE, 5, 0, 0, 0}, {CH, 5, 1, 0, 50000}}},
      {"a commit of another length keeps the read pending",
       {{W, 10, 0, 0, 0},
        {RB, 5, 0, 0, 0},
        {RE, 4, 0, QM_E_BAD_READ, 0},
        {W, 1, 0, E_ABORT, 0},
        {RB, 5, 0, E_ABORT, 0},
        {RE, 5, 0, 0, 0},
        {CH, 5, 1, 0, 50000},
        {RE, 5, 0, QM_E_BAD_READ, 0}}},
      {"read refusals",
       {{W, 10, 0, 0, 0},
        {RB, 11, 0, QM_S_NOT_ENOUGH, 0},
        {RB, 5, -21, QM_E_BAD_READ, 0},
        {RB, 5, 5, QM_E_BAD_READ, 0},
        {RB, 5, 6, QM_E_BAD_READ, 0},
        {RB, -1, -5, QM_E_BAD_READ, 0},
        {RB, 5, -20, 0, 0},
        {RE, 5, 0, 0, 0},
        {CH, 5, 1, 0, 50000}}},
      {"a window past the mirror area",
       {{W, 100, 0, 0, 0},
        {RB, 100, 0, 0, 0},
        {RE, 100, 0, 0, 0},
        {W, 60, 2000000, 0, 0},
        {RB, 60, -20, QM_E_BAD_READ, 0},
        {RB, 50, -20, 0, 2000000},
        {RE, 50, 0, 0, 0}}},
      {"reset forgets positions and anchors",
       {{W, 50, 3000000, 0, 0}, {RB, 10, 0, 0, 3000000}, {RESET, 0, 0, 0, 0}, {CH, 0, 0, 0, 0}, {W, 5, 7, 0, 0},
        {CH, 5, 1, 0, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives inside the loop, so the lines counted at the end belong to the current row alone.
    aetest::AeLogCapture log;
    QueuePtr q = makeQueue(0.1f, 1, 1000, 20, 30);
    ASSERT_TRUE(q);
    int written = 0;
    for (size_t i = 0; i < c.ops.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Op& op = c.ops[i];
      switch (op.kind) {
        case W:
        case WO: {
          // Values continue from the samples accepted so far, which keeps every sample in a row
          // distinct.
          const std::vector<float> data = queueRamp(written, op.a);
          const HRESULT hr = QM_Write(q.get(), data.data(), QM_FORMAT_FLOAT, 1, op.a, op.b, op.kind == WO);
          EXPECT_EQ(hr, op.expect);
          // Compared with S_OK and not with a general success test, because an empty write and a
          // full queue answer with the positive codes 1 and 2, and in both cases nothing was
          // stored.
          if (hr == S_OK) written += op.a;
          break;
        }
        case WS:
          for (int n = 0; n < op.a; ++n, ++written) {
            const float one = float(written);
            EXPECT_EQ(QM_Write(q.get(), &one, QM_FORMAT_FLOAT, 1, 1, n * op.b, false), op.expect);
          }
          break;
        case S:
        case SZ: {
          // Start values that no row expects: they show that the call fills both outputs even when
          // it is refused, as in the row that skips during a pending read and expects 0 and 0.
          int moved = 12345;
          int64_t time = 12345;
          EXPECT_EQ(QM_Skip(q.get(), op.a, &moved, &time, op.kind == SZ), op.expect);
          EXPECT_EQ(moved, op.b);
          EXPECT_EQ(time, op.time);
          break;
        }
        case RB: {
          float* data[1] = {nullptr};
          int64_t time = 0;
          EXPECT_EQ(QM_ReadBegin(q.get(), data, op.a, int(op.b), 1, &time), op.expect);
          // The time is compared for granted reads only; a row for a refused read carries just a
          // return code.
          if (op.expect == S_OK) {
            EXPECT_EQ(time, op.time);
          }
          break;
        }
        case RE:
          EXPECT_EQ(QM_ReadEnd(q.get(), op.a), op.expect);
          break;
        case CH: {
          int maxQueued = 0, queued = -1, anchors = -1;
          EXPECT_EQ(QM_GetState(q.get(), &maxQueued, &queued, &anchors), S_OK);
          EXPECT_EQ(maxQueued, 100);
          EXPECT_EQ(queued, op.a);
          EXPECT_EQ(anchors, op.b);
          EXPECT_EQ(QM_GetTimestamp(q.get()), op.time);
          break;
        }
        case RESET:
          EXPECT_EQ(QM_Reset(q.get()), S_OK);
          break;
      }
    }
    EXPECT_EQ(log.count("2:QM_Write, overwrite, datalength="), c.overwriteLines);
  }
}

TEST(QueueManager, ChannelsFormatsAndContents) {
  QueuePtr q = makeQueue(0.1f, 2, 1000, 20, 30);
  ASSERT_TRUE(q);
  // Interleaved 16-bit frames become per-channel floats scaled by 2^-15.
  const int16_t pcm[] = {-32768, 16384, 1, -1, 32767, 0};
  // Declaring one channel for a two-channel queue is refused and stores nothing, so the write
  // after it still lands at the first position.
  EXPECT_EQ(QM_Write(q.get(), pcm, QM_FORMAT_INT16, 1, 3, 0, false), QM_E_CHANNEL_MISMATCH);
  ASSERT_EQ(QM_Write(q.get(), pcm, 7, 2, 3, 0, false), S_OK);  // any format but 1 is 16-bit
  float* ch[2] = {nullptr, nullptr};
  // Asking for one channel pointer of a two-channel queue is refused without leaving a read
  // pending; otherwise the next begin would be aborted.
  EXPECT_EQ(QM_ReadBegin(q.get(), ch, 3, 0, 1, nullptr), QM_E_BAD_READ);
  ASSERT_EQ(QM_ReadBegin(q.get(), ch, 3, 0, 2, nullptr), S_OK);
  EXPECT_EQ(std::vector<float>(ch[0], ch[0] + 3), (std::vector<float>{-1.0f, 1.0f / 32768, 32767.0f / 32768}));
  EXPECT_EQ(std::vector<float>(ch[1], ch[1] + 3), (std::vector<float>{0.5f, -1.0f / 32768, 0.0f}));
  ASSERT_EQ(QM_ReadEnd(q.get(), 3), S_OK);

  // Fill up to the ring end (ring of 120), then wrap: a read reaching back
  // into history and across the end comes out contiguous.
  QM_Reset(q.get());
  std::vector<float> frames;
  for (int i = 0; i < 100; ++i) frames.insert(frames.end(), {float(i), float(-i)});
  // Samples 0..99 occupy the first 100 of 120 ring places. The 50 that follow fill places 100..119
  // and go on at 0..29.
  ASSERT_EQ(QM_Write(q.get(), frames.data(), QM_FORMAT_FLOAT, 2, 100, 0, false), S_OK);
  ASSERT_EQ(QM_ReadBegin(q.get(), ch, 100, 0, 2, nullptr), S_OK);
  ASSERT_EQ(QM_ReadEnd(q.get(), 100), S_OK);
  frames.clear();
  for (int i = 100; i < 150; ++i) frames.insert(frames.end(), {float(i), float(-i)});
  ASSERT_EQ(QM_Write(q.get(), frames.data(), QM_FORMAT_FLOAT, 2, 50, 0, false), S_OK);
  // The read position is 100, so the window covers samples 90..139. It runs 90 + 50 - 120 = 20
  // places past the ring end, within the mirror area of 30, and can be handed out as one block.
  ASSERT_EQ(QM_ReadBegin(q.get(), ch, 40, -10, 2, nullptr), S_OK);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(ch[0][i], float(90 + i));
    EXPECT_EQ(ch[1][i], float(-90 - i));
  }
  ASSERT_EQ(QM_ReadEnd(q.get(), 40), S_OK);

  // Stepping back re-exposes consumed samples; with zeroing they read 0.
  int moved = 0;
  // Committing 40 moved the read position to 140; five back is 135, the first value expected
  // below.
  ASSERT_EQ(QM_Skip(q.get(), -5, &moved, nullptr, false), S_OK);
  ASSERT_EQ(QM_ReadBegin(q.get(), ch, 5, 0, 2, nullptr), S_OK);
  EXPECT_EQ(ch[0][0], 135.0f);
  EXPECT_EQ(ch[0][4], 139.0f);
  ASSERT_EQ(QM_ReadEnd(q.get(), 5), S_OK);
  ASSERT_EQ(QM_Skip(q.get(), -15, &moved, nullptr, true), S_OK);  // zeroes 125..139, across no wrap
  // Reads one sample more than was zeroed: sample 140 has not been consumed yet and must keep its
  // value, which shows that the zeroing stops at the old read position.
  ASSERT_EQ(QM_ReadBegin(q.get(), ch, 16, 0, 2, nullptr), S_OK);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(ch[1][i], 0.0f) << i;
  EXPECT_EQ(ch[1][15], -140.0f);
  ASSERT_EQ(QM_ReadEnd(q.get(), 16), S_OK);
}

// Past 2^24 consumed samples the absolute positions are rebased; timestamps
// and contents run on unchanged.
TEST(QueueManager, RebaseKeepsTimesAndContents) {
  const int rate = 50000;  // 200 ticks per sample
  // Holds 12500 samples in a ring of 13500. The mirror of 11000 equals the longest window read
  // below, 10000 new samples plus 1000 of history, so the window fits wherever in the ring it
  // starts.
  QueuePtr q = makeQueue(0.25f, 1, rate, 1000, 11000);
  ASSERT_TRUE(q);
  const int block = 10000;
  std::vector<float> data(block);
  bool rebased = false;
  for (int64_t abs = 0; abs < (int64_t(1) << 24) + 4 * block; abs += block) {
    // Values repeat after 65536 because a float cannot tell neighbouring integers apart above
    // 2^24, which the absolute position passes in this test.
    for (int i = 0; i < block; ++i) data[size_t(i)] = float((abs + i) % 65536);
    ASSERT_EQ(QM_Write(q.get(), data.data(), QM_FORMAT_FLOAT, 1, block, abs * 200, false), S_OK);
    float* ch[1];
    int64_t time = 0;
    // Nothing precedes the first block, so only later rounds have history with known contents to
    // look back at.
    const int back = abs == 0 ? 0 : -1000;
    ASSERT_EQ(QM_ReadBegin(q.get(), ch, block, back, 1, &time), S_OK);
    ASSERT_EQ(time, abs * 200);
    ASSERT_EQ(ch[0][0], float((abs + back) % 65536));
    ASSERT_EQ(ch[0][block - back - 1], float((abs + block - 1) % 65536));
    ASSERT_EQ(QM_ReadEnd(q.get(), block), S_OK);
    // After the commit abs + block samples have been consumed in all. A base more than one ring
    // below that total must have been lowered. In the first round the limit is 10000 - 13500, a
    // negative number, so the flag cannot be set too early.
    rebased = rebased || q->readBase < abs + block - q->ringSize;
    ASSERT_LE(q->readBase, (1 << 24) + q->ringSize);
  }
  EXPECT_TRUE(rebased);
}

namespace {
// Kept at namespace scope because the log callback is a plain function and has no context argument
// to reach a local counter.
int queueLogLines = 0;
int queueCountLine(int, const char*, ...) { return ++queueLogLines; }
}  // namespace

// The preprocessing's frame loop: 10-ms writes, a read reaching back five
// frames, a commit, now and then a skip; overwrite when the reader lags.
TEST(QueueManager, FrameLoopAllocatesNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  // A capture that stores lines would allocate itself: only count them.
  queueLogLines = 0;
  AudioEnhancement_SetLogCallback(&queueCountLine);
  // Created before the measured section, so that the allocations of creation do not count.
  QueuePtr q = makeQueue(1.5f, 2, 48000, 2400, 2880);
  ASSERT_TRUE(q);
  std::vector<int16_t> pcm(960, 100);
  float* ch[2];
  int64_t ts = 0;
  int moved = 0;
  const uint64_t allocations = KZPLAT::test::allocationsOnThisThreadDuring([&] {
    for (int frame = 0; frame < 2000; ++frame, ts += 100000) {
      QM_Write(q.get(), pcm.data(), QM_FORMAT_INT16, 2, 480, ts, true);
      // One block in three is not read, so the queue grows by 480 samples every three frames. Its
      // 72000 samples are full after about 450 of the 2000 frames, and from then on writes have to
      // overwrite.
      if (frame % 3 == 0) continue;  // the reader lags: the queue fills and overwrites
      // The end is called only after a granted begin, and it comes before the skip below, which
      // would be refused while a read is pending.
      if (QM_ReadBegin(q.get(), ch, 480, -2400, 2, nullptr) == S_OK) QM_ReadEnd(q.get(), 480);
      if (frame % 7 == 0) QM_Skip(q.get(), frame % 2 ? 3 : -3, &moved, nullptr, true);
    }
  });
  AudioEnhancement_SetLogCallback(nullptr);
  EXPECT_EQ(allocations, 0u);
  // Shows that the log callback did run, so that the zero above covers more than a silent queue.
  EXPECT_GT(queueLogLines, 0);
}

namespace {

// An independent account of what a queue must do: samples by absolute index
// (unknown where nothing was written since the last reset), the read and
// write positions, and the anchors as (timestamp, absolute index).
class QueueModel {
 public:
  QueueModel(int rate, int maxQueued, int history, int mirror, int anchorCapacity)
      : _rate(rate), _maxQueued(maxQueued), _history(history), _mirror(mirror), _anchorCapacity(anchorCapacity) {}

  int queued() const { return int(_writeAbs - _readAbs); }
  size_t anchors() const { return _anchors.size(); }
  int64_t readTime() const { return _readTime; }

  // Mirrors the order of the refusals: a pending read comes first, then an empty write, then a
  // full queue. Only a write that passes all three changes the state.
  HRESULT write(const std::vector<float>& frames, int samples, int64_t ts, bool overwrite) {
    if (_pendingEnd >= 0) return E_ABORT;
    if (samples == 0) return QM_S_EMPTY_WRITE;
    int first = 0;
    if (queued() + samples > _maxQueued) {
      if (!overwrite) return QM_S_FULL;
      if (samples > _maxQueued) {
        first = samples - _maxQueued;
        // Samples cut from the front move the timestamp forward. At 16 kHz with a maximum of 1600,
        // a write of 2000 loses 400, which is 400 * 10000000 / 16000 = 250000 ticks.
        ts += int64_t(first) * 10000000 / _rate;
        samples = _maxQueued;
      }
      // Has to come before the anchor decision: if it drops all that was queued it also clears the
      // anchors, and the new samples then need one of their own, however close their timestamp is
      // to the last.
      skip(queued() + samples - _maxQueued, false);
    }
    // A new anchor needs 50000 ticks, 5 ms, since the last one. A timestamp that goes back gives a
    // negative difference and adds none, unless no anchor is left.
    if (_anchors.empty() || ts - _lastAnchorTime >= 50000) {
      if (int(_anchors.size()) == _anchorCapacity) _anchors.pop_front();
      _anchors.push_back({ts, _writeAbs});
      _lastAnchorTime = ts;
      recompute();
    }
    for (int i = first; i < first + samples; ++i) {
      at(_writeAbs++) = {{frames[size_t(2 * i)], frames[size_t(2 * i + 1)]}, true};
    }
    trim();
    return S_OK;
  }

  int skip(int d, bool zero) {
    const int oldQueued = queued();
    // Limits the move to what is queued going forward and to the free room going back. With 1500
    // of 1600 queued, a request of -800 becomes -100. The returned value is the move actually
    // made.
    d = std::min(d, oldQueued);
    d = std::max(d, -(_maxQueued - oldQueued));
    if (d < 0 && zero) {
      // Zeroed places count as known, so a later read is compared with 0 there even if nothing was
      // ever written to them.
      for (int64_t i = _readAbs + d; i < _readAbs; ++i) at(i) = {{0, 0}, true};
    }
    _readAbs += d;
    // Draining by a skip forgets the anchors, while draining by a committed read keeps the last
    // one, so the two ways of emptying a queue lead to different read times.
    if (d >= 0 && d == oldQueued) _anchors.clear();
    recompute();
    return d;
  }

  HRESULT readBegin(int end, int start, int ringSize) {
    if (queued() < end) return QM_S_NOT_ENOUGH;
    if (_pendingEnd >= 0) return E_ABORT;
    if (end < 0 || start < -_history || start >= end) return QM_E_BAD_READ;
    // The second modulo is for windows that start before sample 0: C++ gives -20 % 1900 = -20, and
    // adding 1900 turns it into place 1880.
    const int64_t first = ((_readAbs + start) % ringSize + ringSize) % ringSize;
    // The part of the window beyond the ring end must fit the mirror. From place 1880 of 1900, a
    // window of 420 needs exactly 400 and is granted; 421 would be refused.
    if (first + end - start - ringSize > _mirror) return QM_E_BAD_READ;
    _pendingEnd = end;
    _pendingStart = start;
    return S_OK;
  }

  // The handed-out window against the known samples; the number of mismatches.
  int compare(float* const* channels) {
    int bad = 0;
    for (int i = _pendingStart; i < _pendingEnd; ++i) {
      const Sample& s = at(_readAbs + i);
      // History from before the first write after a reset has no defined content, so it is left
      // out of the comparison.
      if (!s.known) continue;
      bad += channels[0][i - _pendingStart] != s.v[0];
      bad += channels[1][i - _pendingStart] != s.v[1];
    }
    return bad;
  }

  HRESULT readEnd(int count) {
    // With no read pending the mark is -1 and max() makes it 0, so an end of 0 is accepted and any
    // other count is refused. A mismatch returns early and leaves the read pending.
    if (count != std::max(_pendingEnd, 0)) return QM_E_BAD_READ;
    _readAbs += count;
    _pendingEnd = -1;
    recompute();
    return S_OK;
  }

  void reset() {
    _samples.clear();
    _firstAbs = _readAbs = _writeAbs = 0;
    _anchors.clear();
    _pendingEnd = -1;
    _readTime = 0;
  }

 private:
  struct Sample {
    float v[2];
    bool known;
  };
  struct Anchor {
    int64_t ts;
    int64_t index;
  };

  // Grows the record at either end until the index exists, marking the added places unknown. Skips
  // and reads may therefore address places before the first write.
  Sample& at(int64_t index) {
    while (index < _firstAbs) {
      _samples.push_front({{0, 0}, false});
      --_firstAbs;
    }
    while (index >= _firstAbs + int64_t(_samples.size())) _samples.push_back({{0, 0}, false});
    return _samples[size_t(index - _firstAbs)];
  }

  void trim() {
    // Keeps the queue length plus the history behind the read position, enough for the furthest
    // step back followed by the furthest look back, while the record stays bounded over a long
    // run.
    while (_firstAbs < _readAbs - _maxQueued - _history && !_samples.empty()) {
      _samples.pop_front();
      ++_firstAbs;
    }
  }

  void recompute() {
    while (_anchors.size() > 1 && _anchors[1].index <= _readAbs) _anchors.pop_front();
    const Anchor oldest = _anchors.empty() ? Anchor{0, 0} : _anchors.front();
    // The difference may be negative when the oldest kept anchor lies ahead of the read position,
    // after a skip back or after anchors were dropped for lack of room; the time is then
    // extrapolated backwards. With no anchor, time counts from 0 at sample 0.
    _readTime = oldest.ts + (_readAbs - oldest.index) * 10000000 / _rate;
  }

  int _rate, _maxQueued, _history, _mirror, _anchorCapacity;
  std::deque<Sample> _samples;
  int64_t _firstAbs = 0, _readAbs = 0, _writeAbs = 0;
  std::deque<Anchor> _anchors;
  int64_t _lastAnchorTime = 0;
  int64_t _readTime = 0;
  int _pendingEnd = -1, _pendingStart = 0;
};

}  // namespace

TEST(QueueManager, RandomSequenceMatchesModel) {
  aetest::AeLogCapture log;  // keeps overwrite lines out of the test output
  const int rate = 16000, history = 300, mirror = 400;
  QueuePtr q = makeQueue(0.1f, 2, rate, history, mirror);
  ASSERT_TRUE(q);
  // Takes its sizes from the queue itself, so this run checks behaviour; the sizes are checked in
  // CreateArguments.
  QueueModel model(rate, q->maxQueued, history, mirror, q->anchorCapacity);
  std::mt19937 rng(20261212);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  int64_t ts = 0;
  float value = 0;
  int maxAnchors = 0;
  std::vector<float> frames;
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Now and then a burst of tiny writes whose timestamps run ahead of
    // their samples piles up more anchors than the ring holds.
    const bool burst = step % 2000 < 60;
    // In a burst the pick is 2..14, which selects the tiny writes of 0 to 8 samples below, so none
    // of those steps reads or skips.
    const int pick = burst ? 2 + uniform(0, 12) : uniform(0, 99);
    if (pick < 40) {
      // Mostly long enough to fill the queue now and then, sometimes longer
      // than the whole queue, sometimes tiny; timestamps advance, stall,
      // jump or go back.
      const int samples = pick < 2   ? uniform(q->maxQueued, q->maxQueued + 500)
                          : pick < 15 ? uniform(0, 8)
                                      : uniform(0, 600);
      // At least one frame is allocated, so a write of 0 samples still gets a valid pointer.
      frames.resize(size_t(2 * std::max(samples, 1)));
      for (float& f : frames) f = value++;
      const int clock = burst ? 2 : uniform(0, 9);
      // Timestamps that run ahead of the samples pile up anchors.
      ts += clock == 0   ? -uniform(0, 200000)
            : clock == 1 ? uniform(0, 40000)
            : clock == 2 ? uniform(50000, 2000000)
                         : int64_t(samples) * 10000000 / rate;
      const bool overwrite = uniform(0, 1) == 1;
      const HRESULT expected = model.write(frames, samples, ts, overwrite);
      ASSERT_EQ(QM_Write(q.get(), frames.data(), QM_FORMAT_FLOAT, 2, samples, ts, overwrite), expected);
    } else if (pick < 55) {
      const int count = uniform(-800, 800);
      const bool zero = uniform(0, 1) == 1;
      int moved = 0;
      int64_t time = 0;
      ASSERT_EQ(QM_Skip(q.get(), count, &moved, &time, zero), S_OK);
      // A skip of 0 bypasses the model, whose skip would treat 0 on an empty queue as draining it
      // and clear the anchors.
      ASSERT_EQ(moved, count == 0 ? 0 : model.skip(count, zero));
      ASSERT_EQ(time, model.readTime());
    } else if (pick < 97) {
      const int end = uniform(-5, 700);
      const int start = uniform(-history - 5, std::max(end, 0));
      float* ch[2] = {nullptr, nullptr};
      int64_t time = 0;
      const HRESULT expected = model.readBegin(end, start, q->ringSize);
      ASSERT_EQ(QM_ReadBegin(q.get(), ch, end, start, 2, &time), expected) << end << " " << start;
      if (expected == S_OK) {
        ASSERT_EQ(time, model.readTime());
        ASSERT_EQ(model.compare(ch), 0);
        // One commit in ten first tries a wrong length. It must be refused and the read stay
        // pending, so the correct commit can follow and no read is left open for the next step.
        const int commit = uniform(0, 9) == 0 ? end + 1 : end;
        ASSERT_EQ(QM_ReadEnd(q.get(), commit), model.readEnd(commit));
        if (commit != end) {
          ASSERT_EQ(QM_ReadEnd(q.get(), end), model.readEnd(end));
        }
      }
    } else if (pick < 98) {
      ASSERT_EQ(QM_Reset(q.get()), S_OK);
      model.reset();
    } else {
      ASSERT_EQ(QM_ReadEnd(q.get(), uniform(1, 5)), QM_E_BAD_READ);
    }
    int queued = -1, anchors = -1;
    QM_GetState(q.get(), nullptr, &queued, &anchors);
    ASSERT_EQ(queued, model.queued());
    ASSERT_EQ(size_t(anchors), model.anchors());
    ASSERT_EQ(QM_GetTimestamp(q.get()), model.readTime());
    maxAnchors = std::max(maxAnchors, anchors);
  }
  // Without this check the run could pass while never reaching the case where a new anchor pushes
  // out the oldest.
  EXPECT_EQ(maxAnchors, q->anchorCapacity);  // the sequence did fill the anchor ring
}
