#pragma once

// The Media Foundation picture-area records the video drawers take.

#include "compat/src/WinTypes.h"

typedef struct tagSIZE {
  LONG cx;
  LONG cy;
} SIZE;

// A coordinate as an integer part and a fraction in 1/65536.
typedef struct _MFOffset {
  WORD fract;
  short value;
} MFOffset;

typedef struct _MFVideoArea {
  MFOffset OffsetX;
  MFOffset OffsetY;
  SIZE Area;
} MFVideoArea;
