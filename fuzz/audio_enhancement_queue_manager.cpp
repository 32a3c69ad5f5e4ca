// Random sequences of queue operations (writes of either sample format,
// skips, two-phase reads with arbitrary offsets and commits, resets) with
// fuzzed counts, channels and timestamps. After every step the queue's
// bookkeeping must hold together; a read's window must lie inside its ring.
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>

#include "audio_enhancement/source/QueueManager.h"
#include "fuzz/FuzzBytes.h"

namespace {

const int kFuzzMaxSamples = 3000;
const int kFuzzMaxChannels = 3;
// Sized for the largest write, 3000 samples of 3 channels, so QM_Write has enough data for any
// count and channel number drawn below.
float g_fuzzSamples[kFuzzMaxSamples * kFuzzMaxChannels];

// Positions are compared as base plus ring index, widened to 64 bits before adding, so the
// distance from read to write must equal queued even when the write index has wrapped below the
// read index.
void fuzzCheck(const QueueManager* q) {
  const int64_t readAbs = int64_t(q->readBase) + q->readPos;
  const int64_t writeAbs = int64_t(q->writeBase) + q->writePos;
  if (q->queued < 0 || q->queued > q->maxQueued) abort();
  if (q->readPos < 0 || q->readPos >= q->ringSize || q->writePos < 0 || q->writePos >= q->ringSize) abort();
  if (writeAbs - readAbs != q->queued) abort();
  if (q->anchorCount < 0 || q->anchorCount > q->anchorCapacity || q->pendingRead < 0) abort();
  if (q->readBase > (1 << 24) + 2 * q->ringSize) abort();
  // No valid count is -1, so a value that QM_GetState leaves unwritten fails the comparison.
  int queued = -1, anchors = -1;
  QM_GetState(q, nullptr, &queued, &anchors);
  if (queued != q->queued || anchors != q->anchorCount || QM_GetTimestamp(q) != q->readTime) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in{data, size};
  const int channels = 1 + int(in.take(1) % kFuzzMaxChannels);
  const int rate = 100 + int(in.take(2) % 48000);
  const float seconds = 0.001f + float(in.take(1)) / 256.0f;
  const int history = int(in.take(2) % 2000);
  const int mirror = int(in.take(2) % 4000);
  QueueManager* q = nullptr;
  if (QM_Create(&q, seconds, channels, rate, history, mirror) != S_OK) return 0;
  for (size_t i = 0; i < sizeof(g_fuzzSamples) / sizeof(float); ++i) g_fuzzSamples[i] = float(i);

  for (int step = 0; step < 200 && in.size > 0; ++step) {
    switch (in.take(1) % 6) {
      case 0: {
        const int samples = int(in.take(2) % (kFuzzMaxSamples + 1));
        const int format = int(in.take(1) % 3);
        // One write in eight uses a channel count that differs from the queue's: 1 becomes 2, 2
        // becomes 3 and 3 becomes 1, still within the sample buffer.
        const int writeChannels = in.take(1) % 8 == 0 ? channels % kFuzzMaxChannels + 1 : channels;
        QM_Write(q, g_fuzzSamples, format, writeChannels, samples, in.take64(), in.take(1) & 1);
        break;
      }
      case 1: {
        int moved = 0;
        int64_t time = 0;
        const int count = int(int16_t(in.take(2)));
        // The result is ignored on purpose of the checks: time must equal readTime even if the
        // skip is refused. The count may be negative, and the limit on moved is then not applied.
        QM_Skip(q, count, &moved, &time, in.take(1) & 1);
        if (moved > count && count >= 0) abort();
        if (time != q->readTime) abort();
        break;
      }
      case 2:
      case 3: {
        float* ch[kFuzzMaxChannels] = {};
        const int end = int(int16_t(in.take(2)));
        const int start = int(int16_t(in.take(2)));
        if (QM_ReadBegin(q, ch, end, start, channels, nullptr) == S_OK) {
          for (int c = 0; c < channels; ++c) {
            // The window may run past the ring's end, but only into the mirrorSize samples that
            // follow it.
            if (ch[c] < q->rings[c] || ch[c] + (end - start) > q->rings[c] + q->ringSize + q->mirrorSize) abort();
            // The volatile read really touches the window's last sample, so a memory checker can
            // report a bad address.
            volatile float touch = ch[c][end - start - 1];
            (void)touch;
          }
          // One commit in four passes end + 1 rather than the end that was requested.
          QM_ReadEnd(q, in.take(1) % 4 == 0 ? end + 1 : end);
        }
        break;
      }
      case 4:
        // A commit with an arbitrary position and no QM_ReadBegin in the same step.
        QM_ReadEnd(q, int(int16_t(in.take(2))));
        break;
      default:
        // Only one draw in sixteen resets, so the queue's state usually builds up over many steps.
        if (in.take(1) % 16 == 0) QM_Reset(q);
        break;
    }
    fuzzCheck(q);
  }
  QM_Destroy(q);
  return 0;
}
