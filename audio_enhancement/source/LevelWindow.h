#pragma once

// The analog AGC's window of voice energies: a ring of the frames of the
// last two seconds with a running sum. Readers take sum / fill as the mean
// voice energy once more than half the ring is filled.
//
// One per instance, used by one thread at a time.

#include <stdint.h>

#include "compat/src/WinTypes.h"

extern "C" {

typedef struct LevelWindow LevelWindow;

// A window of n entries. E_POINTER without `out`, E_INVALIDARG when n < 1,
// E_OUTOFMEMORY; else 0.
HRESULT LevelWindow_Create(LevelWindow** out, int32_t n);
// Frees ring and record; null is ignored.
void LevelWindow_Destroy(LevelWindow* window);
// Stores x, dropping the oldest value once the ring is full.
void LevelWindow_Push(LevelWindow* window, float x);
// The number of stored values (up to n), n, and the sum of the stored values.
int32_t LevelWindow_GetFill(const LevelWindow* window);
int32_t LevelWindow_GetLength(const LevelWindow* window);
double LevelWindow_GetSum(const LevelWindow* window);

}  // extern "C"
