/*
 * Buffers audio in one float ring per channel and reports the time of the next sample to read.
 * Writes de-interleave into the rings and now and then store an anchor that ties a timestamp to an
 * absolute sample index; after each move of the read position the time is recomputed from the
 * anchors. Reading takes two calls: QM_ReadBegin lends pointers into the rings and QM_ReadEnd
 * consumes the samples, and until then writes and skips are refused. An absolute index is a base,
 * which grows by the ring size at each wrap, plus the ring position.
 */
#include "audio_enhancement/source/QueueManager.h"

#include <math.h>
#include <string.h>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"

namespace {

// A new anchor at most every 5 ms of timestamp.
const int64_t kQueueAnchorSpacing = 50000;
const int64_t kQueueTicksPerSecond = 10000000;
// Absolute positions are pulled back towards 0 once the read base passes
// this, so that base + ring index stays far from the 32-bit limit.
const int kQueueRebaseLimit = 1 << 24;
// Rings (plus mirror) beyond this would let rebased positions approach the
// 32-bit limit.
const int64_t kQueueMaxRingSamples = int64_t(1) << 26;

// Timestamps come from devices and callers; sums that would overflow wrap
// instead of being undefined.
int64_t queueAddTicks(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }

// Drops anchors until the head is the last one at or before the read index, always keeping one,
// then extrapolates at the sample rate. An anchor of 100000 ticks at index 480 with the read index
// at 960 and 48000 Hz gives 200000. If the read index lies before the anchor, the offset is
// negative and the time runs backwards.
void queueRecomputeReadTime(QueueManager* q) {
  const int32_t a = q->readBase + q->readPos;
  while (q->anchorCount > 1) {
    const int next = (q->anchorHead + 1) % q->anchorCapacity;
    if (q->anchors[next].sampleIndex > a) break;
    q->anchors[q->anchorHead] = QMAnchor{};
    q->anchorHead = next;
    --q->anchorCount;
  }
  // Without an anchor the read time counts from sample index 0.
  const QMAnchor oldest = q->anchorCount > 0 ? q->anchors[q->anchorHead] : QMAnchor{};
  q->readTime =
      queueAddTicks(oldest.timestamp, (int64_t(a) - oldest.sampleIndex) * kQueueTicksPerSecond / q->sampleRate);
}

// lastAnchorTime stays as it was, which does no harm because QM_Write adds an anchor whenever the
// count is 0.
void queueDropAnchors(QueueManager* q) {
  memset(q->anchors, 0, sizeof(QMAnchor) * size_t(q->anchorCapacity));
  q->anchorCount = 0;
  q->anchorHead = 0;
  q->anchorTail = 0;
}

void queueAddAnchor(QueueManager* q, int64_t timestamp) {
  // Timestamps that run far ahead of the samples would fill the ring; the
  // oldest anchor goes rather than a live one being overwritten.
  if (q->anchorCount == q->anchorCapacity) {
    q->anchors[q->anchorHead] = QMAnchor{};
    q->anchorHead = (q->anchorHead + 1) % q->anchorCapacity;
    --q->anchorCount;
  }
  q->anchors[q->anchorTail] = QMAnchor{timestamp, q->writeBase + q->writePos};
  q->anchorTail = (q->anchorTail + 1) % q->anchorCapacity;
  ++q->anchorCount;
  q->lastAnchorTime = timestamp;
  queueRecomputeReadTime(q);
}

void queueZeroSpan(QueueManager* q, int from, int count) {
  for (int c = 0; c < q->channels; ++c) memset(q->rings[c] + from, 0, sizeof(float) * size_t(count));
}

// The skip itself; d is already known to be non-zero.
int queueSkip(QueueManager* q, int d, bool zeroRewound) {
  if (d > q->queued) d = q->queued;
  // Going back can only use free queue space: with maxQueued 4800 and 4000 queued, a request for
  // -1000 becomes -800.
  if (d < -(q->maxQueued - q->queued)) d = -(q->maxQueued - q->queued);
  const int oldPos = q->readPos;
  const int oldQueued = q->queued;
  // Adding ringSize keeps the dividend from going negative, as d is never below -maxQueued and the
  // ring is at least that long.
  q->readPos = (oldPos + q->ringSize + d) % q->ringSize;
  if (d < 0 && zeroRewound) {
    if (q->readPos < oldPos) {
      queueZeroSpan(q, q->readPos, oldPos - q->readPos);
    } else if (q->readPos > oldPos) {
      // The rewound stretch wraps around the ring's end, so it is cleared in two pieces.
      queueZeroSpan(q, q->readPos, q->ringSize - q->readPos);
      queueZeroSpan(q, 0, oldPos);
    }
  }
  if (d > 0 && oldPos + d >= q->ringSize) q->readBase += q->ringSize;
  if (d < 0 && oldPos + d < 0) q->readBase -= q->ringSize;
  q->queued -= d;
  // Nothing is left queued, so the old anchors describe no sample still to be read; the next write
  // starts with a fresh one.
  if (d >= 0 && d == oldQueued) queueDropAnchors(q);
  queueRecomputeReadTime(q);
  return d;
}

void queueCopyIn(QueueManager* q, const void* data, int format, int from, int to, int firstFrame) {
  const int channels = q->channels;
  if (format == QM_FORMAT_FLOAT) {
    const float* in = static_cast<const float*>(data) + size_t(firstFrame) * size_t(channels);
    for (int c = 0; c < channels; ++c) {
      float* ring = q->rings[c];
      const float* src = in + c;
      for (int i = from; i < to; ++i, src += channels) memcpy(&ring[i], src, sizeof(float));
    }
  } else {
    const int16_t* in = static_cast<const int16_t*>(data) + size_t(firstFrame) * size_t(channels);
    for (int c = 0; c < channels; ++c) {
      float* ring = q->rings[c];
      const int16_t* src = in + c;
      // Maps the 16-bit range to -1.0 up to just below 1.0; 16384 becomes 0.5.
      for (int i = from; i < to; ++i, src += channels) ring[i] = float(*src) * (1.0f / 32768.0f);
    }
  }
}

}  // namespace

extern "C" HRESULT QM_Create(QueueManager** out, float seconds, int channels, int sampleRate, int historySize,
                             int mirrorSize) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // In single precision like the seconds themselves: 0.1 s then holds
  // exactly 20 anchor spacings.
  const float queued = float(sampleRate) * seconds;
  // Written as a negation so that a NaN duration is rejected too.
  if (channels < 1 || sampleRate < 1 || historySize < 0 || mirrorSize < 0 || !(queued >= 1) ||
      double(queued) + historySize + mirrorSize > double(kQueueMaxRingSamples)) {
    return E_INVALIDARG;
  }
  QueueManager* q = static_cast<QueueManager*>(AlignedMalloc(sizeof(QueueManager), 16));
  if (!q) return E_OUTOFMEMORY;
  q->sampleRate = sampleRate;
  q->maxQueued = int(queued);
  q->historySize = historySize;
  q->mirrorSize = mirrorSize;
  // The extra historySize samples keep audio that was already read from being overwritten at once,
  // so a read may start before the read position.
  q->ringSize = q->maxQueued + historySize;
  q->channels = channels;
  // Anchors are normally at least 5 ms apart, so 0.1 s needs 20, plus one to spare.
  q->anchorCapacity = int(ceilf(seconds * 1000.0f / 5.0f)) + 1;
  q->rings = static_cast<float**>(AlignedMalloc(sizeof(float*) * size_t(channels), 16));
  q->anchors = static_cast<QMAnchor*>(AlignedMalloc(sizeof(QMAnchor) * size_t(q->anchorCapacity), 16));
  bool ok = q->rings && q->anchors;
  for (int c = 0; ok && c < channels; ++c) {
    q->rings[c] = static_cast<float*>(AlignedMalloc(sizeof(float) * size_t(q->ringSize + mirrorSize), 16));
    ok = q->rings[c] != nullptr;
  }
  if (!ok) {
    QM_Destroy(q);
    return E_OUTOFMEMORY;
  }
  *out = q;
  return S_OK;
}

extern "C" void QM_Destroy(QueueManager* queue) {
  if (!queue) return;
  if (queue->rings) {
    for (int c = 0; c < queue->channels; ++c) AlignedFree(queue->rings[c]);
  }
  AlignedFree(queue->rings);
  AlignedFree(queue->anchors);
  AlignedFree(queue);
}

extern "C" HRESULT QM_Reset(QueueManager* queue) {
  if (!queue) return E_POINTER;
  // Only positions, times and anchors are cleared; the samples in the rings stay.
  queue->readTime = 0;
  queue->queued = 0;
  queue->readPos = 0;
  queue->writePos = 0;
  queue->pendingRead = 0;
  queue->pendingOffset = 0;
  queue->readBase = 0;
  queue->writeBase = 0;
  queueDropAnchors(queue);
  return S_OK;
}

extern "C" HRESULT QM_Write(QueueManager* queue, const void* data, int format, int channels, int samples,
                            int64_t timestamp, bool overwrite) {
  if (!queue) return E_POINTER;
  // The reader still holds pointers into the rings, so a write could change the samples under it.
  if (queue->pendingRead) return E_ABORT;
  if (channels != queue->channels) return QM_E_CHANNEL_MISMATCH;
  if (samples == 0) return QM_S_EMPTY_WRITE;
  if (samples < 0) return E_INVALIDARG;
  if (!data) return E_POINTER;

  int firstFrame = 0;
  if (queue->queued + int64_t(samples) > queue->maxQueued) {
    if (!overwrite) return QM_S_FULL;
    const int written = samples;
    // A write longer than the whole queue would wrap onto itself: only its
    // newest frames can stay.
    if (samples > queue->maxQueued) {
      // With maxQueued 4800, a write of 6000 frames skips the first 1200. At 48000 Hz the
      // timestamp moves on by 250000 ticks, or 25 ms, to match the first frame kept.
      firstFrame = samples - queue->maxQueued;
      timestamp = queueAddTicks(timestamp, int64_t(firstFrame) * kQueueTicksPerSecond / queue->sampleRate);
      samples = queue->maxQueued;
    }
    // Makes just enough room by dropping the oldest samples: 4000 queued plus 1000 new against a
    // limit of 4800 discards 200.
    const int discard = queue->queued + samples - queue->maxQueued;
    if (discard > 0) queueSkip(queue, discard, false);
    AE_LOG_ROUTE(2, "QM_Write, overwrite, datalength=%d, queuesize=%d, samples=%d\n", queue->queued,
                 queue->maxQueued, written);
  }

  // A timestamp earlier than the last anchor never adds one.
  if (queue->anchorCount == 0 ||
      (timestamp > queue->lastAnchorTime && uint64_t(timestamp) - uint64_t(queue->lastAnchorTime) >=
                                                uint64_t(kQueueAnchorSpacing))) {
    // Has to happen before writePos advances, because the anchor records the index of the first
    // new sample.
    queueAddAnchor(queue, timestamp);
  }

  const int end = queue->writePos + samples;
  if (end <= queue->ringSize) {
    queueCopyIn(queue, data, format, queue->writePos, end, firstFrame);
  } else {
    const int head = queue->ringSize - queue->writePos;
    queueCopyIn(queue, data, format, queue->writePos, queue->ringSize, firstFrame);
    queueCopyIn(queue, data, format, 0, samples - head, firstFrame + head);
  }
  // A write that ends exactly at the ring's end needs no second copy but still wraps, since
  // writePos becomes 0.
  if (end >= queue->ringSize) queue->writeBase += queue->ringSize;
  queue->queued += samples;
  queue->writePos = end % queue->ringSize;

  if (queue->readBase > kQueueRebaseLimit) {
    // k is a whole number of rings, and both bases and all anchors drop by it together, so ring
    // positions, differences and the read time stay the same.
    const int k = queue->readBase - queue->readBase % queue->ringSize;
    queue->writeBase -= k;
    queue->readBase %= queue->ringSize;
    for (int i = 0, at = queue->anchorHead; i < queue->anchorCount; ++i, at = (at + 1) % queue->anchorCapacity) {
      queue->anchors[at].sampleIndex -= k;
    }
  }
  return S_OK;
}

extern "C" HRESULT QM_Skip(QueueManager* queue, int count, int* moved, int64_t* timestamp, bool zeroRewound) {
  if (!queue || !moved) return E_POINTER;
  // Moving the read position under a pending read would let its commit
  // consume samples that are no longer queued.
  HRESULT result = S_OK;
  int d = 0;
  if (queue->pendingRead) {
    result = E_ABORT;
  } else if (count != 0) {
    d = queueSkip(queue, count, zeroRewound);
  }
  *moved = d;
  if (timestamp) *timestamp = queue->readTime;
  return result;
}

extern "C" HRESULT QM_ReadBegin(QueueManager* queue, float** channelData, int endOffset, int startOffset,
                                int channels, int64_t* timestamp) {
  if (!queue || !channelData) return E_POINTER;
  if (channels != queue->channels) return QM_E_BAD_READ;
  if (queue->queued < endOffset) return QM_S_NOT_ENOUGH;
  if (queue->pendingRead) return E_ABORT;
  // A negative end would make the commit un-consume samples.
  if (endOffset < 0 || startOffset < -queue->historySize || startOffset >= endOffset) return QM_E_BAD_READ;
  // A negative startOffset reaches into history, and ringSize keeps the sum from going negative.
  // With a ring of 5000, readPos 100 and offsets -200 to 480, the start is 4900 and the overrun
  // 580.
  const int start = (queue->ringSize + queue->readPos + startOffset) % queue->ringSize;
  const int overrun = start + endOffset - queue->ringSize - startOffset;
  if (overrun > queue->mirrorSize) return QM_E_BAD_READ;
  if (overrun > 0) {
    for (int c = 0; c < channels; ++c) {
      // Copies the start of the ring behind its end, so the caller sees one unbroken run per
      // channel even across the wrap.
      memcpy(queue->rings[c] + queue->ringSize, queue->rings[c], sizeof(float) * size_t(overrun));
    }
  }
  for (int c = 0; c < channels; ++c) channelData[c] = queue->rings[c] + start;
  // The time belongs to the read position, not to the sample at startOffset.
  if (timestamp) *timestamp = queue->readTime;
  // Only samples from the read position on will be consumed. A read of history alone, with
  // endOffset 0, leaves nothing pending.
  queue->pendingRead = endOffset;
  queue->pendingOffset = startOffset;
  return S_OK;
}

extern "C" HRESULT QM_ReadEnd(QueueManager* queue, int count) {
  if (!queue) return E_POINTER;
  // The commit must match the pending amount exactly; a partial one is refused and the read stays
  // pending.
  if (count != queue->pendingRead) return QM_E_BAD_READ;
  queue->queued -= count;
  const int end = queue->readPos + count;
  if (end >= queue->ringSize) queue->readBase += queue->ringSize;
  queue->readPos = end % queue->ringSize;
  queue->pendingRead = 0;
  queue->pendingOffset = 0;
  queueRecomputeReadTime(queue);
  return S_OK;
}

extern "C" HRESULT QM_GetState(const QueueManager* queue, int* maxQueued, int* queued, int* anchorCount) {
  if (!queue) return E_POINTER;
  if (maxQueued) *maxQueued = queue->maxQueued;
  if (queued) *queued = queue->queued;
  if (anchorCount) *anchorCount = queue->anchorCount;
  return S_OK;
}

extern "C" int64_t QM_GetTimestamp(const QueueManager* queue) { return queue ? queue->readTime : 0; }
