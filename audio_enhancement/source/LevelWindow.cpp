/*
 * Keeps a running sum over the last n floats in a ring, so sum and fill are read without walking
 * the values.
 */
#include "audio_enhancement/source/LevelWindow.h"

#include "audio_enhancement/source/AlignedMemory.h"

struct LevelWindow {
  float* ring;
  int32_t length;
  int32_t fill;
  int32_t write;  // -1 before the first push
  int32_t oldest;
  double sum;
};

HRESULT LevelWindow_Create(LevelWindow** out, int32_t n) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (n < 1) return E_INVALIDARG;
  LevelWindow* w = static_cast<LevelWindow*>(AlignedMalloc(sizeof(LevelWindow), 16));
  if (!w) return E_OUTOFMEMORY;
  w->ring = static_cast<float*>(AlignedMalloc(size_t(n) * sizeof(float), 16));
  if (!w->ring) {
    AlignedFree(w);
    return E_OUTOFMEMORY;
  }
  w->length = n;
  // The first push advances this to slot 0. fill, oldest and sum are not set here, so the record
  // has to come zeroed from AlignedMalloc.
  w->write = -1;
  *out = w;
  return S_OK;
}

void LevelWindow_Destroy(LevelWindow* w) {
  if (!w) return;
  AlignedFree(w->ring);
  AlignedFree(w);
}

void LevelWindow_Push(LevelWindow* w, float x) {
  w->write = (w->write + 1) % w->length;
  // In a full ring the slot just moved to is also the oldest, so its value must leave the sum
  // before the store overwrites it.
  if (w->fill == w->length) {
    w->sum -= w->ring[w->oldest];
    w->oldest = (w->oldest + 1) % w->length;
  }
  w->ring[w->write] = x;
  w->sum += x;
  if (w->fill < w->length) ++w->fill;
}

int32_t LevelWindow_GetFill(const LevelWindow* w) { return w->fill; }
int32_t LevelWindow_GetLength(const LevelWindow* w) { return w->length; }
double LevelWindow_GetSum(const LevelWindow* w) { return w->sum; }
