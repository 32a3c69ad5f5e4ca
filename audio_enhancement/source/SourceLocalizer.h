#pragma once

// Direction of arrival of the talker, 0 ... 180 degrees, from the
// generalised cross-correlation with phase transform of microphone pairs:
// each microphone against a reference end of a line array (mode 0) or the
// opposite microphones of a circular array (mode 1). The lag signal of a
// pair comes from its own synthesis bank. After each frame's output stage
// a direction histogram is kept over voiced frames.
//
// Distances are in millimetres; sound travels 342,000 mm/s. A localizer is
// used by one thread at a time; nothing is allocated after creation.

#include <stdint.h>

#include "compat/src/WinTypes.h"

extern "C" {

typedef struct SourceLocalizer SourceLocalizer;

// C microphones, N + 1 bins with the band [lowBin, lowBin + E), distance D
// (mm) between neighbours, mode 0 (line) or 1 (circular), `positions` null
// or C microphone spacings in mm whose entries 1 ... C-1 add up to the
// positions, and the filter-bank window type. Mode 0 logs each pair.
// E_POINTER without `out`; E_INVALIDARG for another mode, a band outside
// the spectrum, a negative distance, fewer than two microphones, or a
// microphone count that forms no opposite pair (mode 1 with three);
// E_OUTOFMEMORY.
HRESULT SL_Create(SourceLocalizer** out, int32_t microphones, int32_t n, int32_t e, int32_t lowBin,
                  int32_t sampleRate, int32_t distanceMm, int32_t mode, const int32_t* positions, int32_t windowType);
// One frame of the microphones' spectra (N + 1 bins each).
void SL_Process(SourceLocalizer* sl, const float* const* spectra);
// After the output stage: the frame's energy and whether it was voiced.
void SL_UpdateStatistics(SourceLocalizer* sl, float energy, bool voiced);
// Null is ignored.
void SL_Destroy(SourceLocalizer* sl);

}  // extern "C"
