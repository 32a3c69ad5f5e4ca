#pragma once

// The multichannel sample queue between the capture/render callbacks and the
// per-frame processing: one ring of de-interleaved floats per channel, a
// short list of anchors tying absolute sample positions to the timestamps
// that came with the writes, and the timestamp of the sample at the read
// position derived from them. Reads are two-phase: QM_ReadBegin hands out
// pointers into the rings (contiguous across the ring end thanks to a mirror
// area behind it), QM_ReadEnd consumes.
//
// Timestamps are signed 64-bit counts of 100 ns. A queue has no lock: its
// owner serialises the writer and the reader. Nothing allocates after
// QM_Create.

#include <stdint.h>

#include "compat/src/WinTypes.h"

extern "C" {

// Results beyond the common HRESULTs.
enum {
  QM_S_EMPTY_WRITE = 1,        // a write of 0 samples: nothing done
  QM_S_FULL = 2,               // the write does not fit and overwrite is off: nothing done
  QM_S_NOT_ENOUGH = 3,         // fewer samples queued than the read's end offset
};
#define QM_E_BAD_READ ((HRESULT)0x80004006u)       // bad read arguments, or a commit of another length
#define QM_E_CHANNEL_MISMATCH ((HRESULT)0x80004007u)  // a write with another channel count

// QM_Write's sample formats; any other value is read as 16-bit.
enum {
  QM_FORMAT_INT16 = 0,  // signed 16-bit, scaled by 2^-15
  QM_FORMAT_FLOAT = 1,  // 32-bit float, copied bit for bit
};

typedef struct QMAnchor {
  int64_t timestamp;    // of the first sample of the write that carried it
  int32_t sampleIndex;  // absolute index of that sample
} QMAnchor;

// Absolute sample index of the read position: readBase + readPos; of the
// write position: writeBase + writePos. Both are rebased towards 0 once the
// read base passes 2^24 so that 32-bit indices never overflow.
typedef struct QueueManager {
  int sampleRate;
  int ringSize;       // samples per channel ring = maxQueued + historySize
  int maxQueued;      // most unread samples
  int mirrorSize;     // samples behind each ring end for contiguous reads
  int historySize;    // how far a read may reach back before the read position
  int channels;
  int queued;         // written and not yet consumed
  int readPos;
  int writePos;
  int readBase;
  int writeBase;
  int pendingRead;    // end offset of the read handed out; 0 when none
  int pendingOffset;  // its start offset
  float** rings;      // channels x (ringSize + mirrorSize), 16-byte aligned
  int anchorCapacity;
  int anchorCount;
  int anchorHead;     // oldest
  int anchorTail;     // where the next one goes
  QMAnchor* anchors;
  int64_t lastAnchorTime;
  int64_t readTime;   // timestamp of the sample at the read position
} QueueManager;

// maxQueued = trunc(sampleRate x seconds). E_POINTER without `out`,
// E_INVALIDARG for a queue that holds nothing, no channel, a negative
// history or mirror, or rings too large for 32-bit indices, E_OUTOFMEMORY;
// else 0 with *out owned by the caller (QM_Destroy).
HRESULT QM_Create(QueueManager** out, float seconds, int channels, int sampleRate, int historySize,
                  int mirrorSize);
// Frees everything; null is ignored.
void QM_Destroy(QueueManager* queue);
// Back to the just-created state (read time, positions, bases, anchors, any
// pending read); the ring contents stay.
HRESULT QM_Reset(QueueManager* queue);
// Appends `samples` interleaved frames of `channels` channels stamped with
// `timestamp` (that of the first frame). E_ABORT while a read is pending,
// QM_E_CHANNEL_MISMATCH, QM_S_EMPTY_WRITE for 0 samples, QM_S_FULL when the
// frames do not fit and `overwrite` is false; with `overwrite` the oldest
// queued samples are dropped (logged) and, of a write longer than the whole
// queue, only its newest maxQueued frames are kept (their timestamp moved
// by the dropped duration). E_POINTER without queue or data; E_INVALIDARG
// for a negative count. Refusals change nothing.
HRESULT QM_Write(QueueManager* queue, const void* data, int format, int channels, int samples, int64_t timestamp,
                 bool overwrite);
// Moves the read position: a positive count drops up to that many queued
// samples, a negative one steps back over consumed samples (never so far
// that more than maxQueued are queued), zeroing them when `zeroRewound`.
// *moved gets the samples actually moved and *timestamp (optional) the new
// read time, also for a count of 0 and for E_ABORT while a read is pending.
HRESULT QM_Skip(QueueManager* queue, int count, int* moved, int64_t* timestamp, bool zeroRewound);
// Hands out, per channel, endOffset - startOffset contiguous samples that
// begin startOffset samples from the read position (startOffset <= 0 reaches
// into consumed history) and the read time. QM_E_BAD_READ on a channel
// mismatch, QM_S_NOT_ENOUGH when fewer than endOffset samples are queued,
// E_ABORT while a read is pending, QM_E_BAD_READ for a negative endOffset,
// startOffset < -historySize, startOffset >= endOffset or a window that
// would run past the mirror area. The pointers stay valid until QM_ReadEnd.
HRESULT QM_ReadBegin(QueueManager* queue, float** channelData, int endOffset, int startOffset, int channels,
                     int64_t* timestamp);
// Consumes `count` samples; QM_E_BAD_READ unless count equals the pending
// end offset (the read then stays pending).
HRESULT QM_ReadEnd(QueueManager* queue, int count);
// Each out is optional.
HRESULT QM_GetState(const QueueManager* queue, int* maxQueued, int* queued, int* anchorCount);
// The read time; 0 without a queue.
int64_t QM_GetTimestamp(const QueueManager* queue);

}  // extern "C"
